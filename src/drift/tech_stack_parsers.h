// Line scanners that read dependency names and versions out of manifest texts. They are not
// full grammars: the exact rules decide whether a dependency counts as present.
//
// Every parser lower-cases names and removes at most one leading version operator
// (strip_operators); a later line for the same name replaces an earlier one. Lines split at
// "\n" with one trailing "\r" dropped, each trimmed of Unicode white space. parse_toml_deps
// reads "name = value" lines inside the two named sections (headers compared without ASCII
// case; any other header closes the section); a quoted value is the version, an inline table
// gives the quoted text after its first "version ="; "python" and empty versions are skipped.
// parse_package_json reads the string members of "dependencies" then "devDependencies" (which
// win), in byte order of names, keeping empty versions. parse_requirements_txt takes the first
// operator of a fixed priority list that occurs in the line (markers after ";" and comments
// after "#" cut off) and the version up to the first ",". parse_gradle takes the first
// non-empty quoted text holding ":" (double quotes first, then apostrophes) as
// group:name:version. None of them fails; malformed text yields nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane::drift::tech_stack_parsers {

using DepMap = std::unordered_map<std::string, std::string>;

DepMap parse_toml_deps(std::string_view text, std::string_view section_a, std::string_view section_b);
DepMap parse_package_json(std::string_view text);
DepMap parse_requirements_txt(std::string_view text);
DepMap parse_gradle(std::string_view text);

// The text after a leading quote up to the same quote again; none without both.
std::optional<std::string> extract_quoted(std::string_view text);
// Trimmed, with one leading operator ("~=", ">=", "==", "<=", "!=", else one of "<=>~^") removed.
std::string strip_operators(std::string_view text);

}  // namespace quorvane::drift::tech_stack_parsers
