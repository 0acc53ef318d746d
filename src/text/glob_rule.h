// The glob rule of file mappings, the system's own: which files of a project a mapping ties to
// its context node. A pure function of two texts.
//
// glob_matches: both texts read a backslash as "/" and are split on "/" keeping empty segments; a
// whole segment "**" matches zero or more segments, a whole segment "*" exactly one non-empty
// segment, a segment without "*" must be equal byte for byte, and any other segment matches with
// each "*" standing for any run of characters within it. Nothing else is special (no "?", classes
// or braces), nothing is trimmed or case-folded, and the whole path must match. It works on views
// of the two texts without allocating, in time bounded by the product of their lengths (no
// exponential backtracking).
//
// pattern_fault says why a pattern may not be stored as a new mapping, or nothing: an empty
// pattern, one the glob-set matcher (the governs computation's) cannot read, such as "src/[db"
// or "src/{a,b", and one that names a place outside the project's folder, which no project file
// can match: a leading "/" (or backslash) and a ".." segment. The reason is a clause such as
// "unclosed character class; missing ']'", to follow the pattern in a sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::text::glob_rule {

bool glob_matches(std::string_view pattern, std::string_view path);
std::optional<std::string> pattern_fault(std::string_view pattern);
// One segment against another: "*" is any run of characters, everything else literal.
bool segment_glob_match_inner(std::string_view pattern_segment, std::string_view path_segment);

}  // namespace quorvane::text::glob_rule
