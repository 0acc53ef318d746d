/*
 * Pulls dependency names and versions out of four kinds of manifest text, by JSON parsing for
 * package.json and by line scans for the others. The parsers end alike: the name is lower-cased,
 * the version goes through strip_operators, and the pair is stored in a map where a later one
 * overwrites an earlier one. The scanners work on views into the input and make strings only for
 * what they keep, so the text must stay alive for the whole call.
 */
#include "drift/tech_stack_parsers.h"

#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/unicode_text.h"
#include "core/strict_json.h"
#include "repo/repo_root.h"

namespace quorvane::drift::tech_stack_parsers {

namespace {

using text::unicode_text::to_lower;
using text::unicode_text::trim;

// Lines split at "\n", one "\r" before it dropped, no extra line after a final break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Relies on trim returning a view into the same text: the pointer difference is then the number of
// leading bytes it removed.
std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = trim(text);
  // trim() works on both ends; keep the original end.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// substr shortens itself to what is there, so a text shorter than the prefix compares unequal and
// nothing is read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void visit_string_members(const nlohmann::json& object, DepMap& out) {
  if (!object.is_object()) return;
  // Sorting fixes the winner when names differ only in case: "React" sorts before "react", so the
  // value of "react" is the one that stays.
  std::map<std::string, std::string> sorted;  // byte order of names
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().is_string()) sorted[it.key()] = it.value().get<std::string>();
  }
  for (const auto& [name, version] : sorted) out[to_lower(name)] = strip_operators(version);
}

}  // namespace

// Only the same kind of quote closes the text, and what follows it is ignored: "1.2" followed by a
// comment gives 1.2. An empty pair of quotes gives an empty string, not nullopt.
std::optional<std::string> extract_quoted(std::string_view text) {
  text = trim(text);
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const char quote = text.front();
  std::size_t end = text.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(1, end - 1));
}

std::string strip_operators(std::string_view text) {
  text = trim(text);
  // Two-character operators go first; otherwise ">=1.2" would lose only its ">" and leave "=1.2".
  // Just one operator is removed, so ">=1.0,<2.0" becomes "1.0,<2.0".
  for (std::string_view op : {"~=", ">=", "==", "<=", "!="}) {
    if (text.size() >= 2 && starts_with(text, op)) return std::string(trim(text.substr(2)));
  }
  if (!text.empty() && std::string_view("<=>~^").find(text.front()) != std::string_view::npos) {
    return std::string(trim(text.substr(1)));
  }
  return std::string(text);
}

DepMap parse_toml_deps(std::string_view text, std::string_view section_a, std::string_view section_b) {
  DepMap out;
  bool in_section = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    // Any line that begins with "[" counts as a header, and the whole trimmed line must equal a
    // section name. "[dependencies.serde]" therefore closes "[dependencies]".
    if (line.front() == '[') {
      in_section = repo::iequals_ascii(line, section_a) || repo::iequals_ascii(line, section_b);
      continue;
    }
    if (!in_section || line.front() == '#') continue;
    // Splitting at the first "=" keeps later ones in the value, as in serde = { version = "1.0" }.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = to_lower(trim(line.substr(0, eq)));
    // Poetry lists the interpreter constraint among the dependencies under this name; it is not a
    // package.
    if (name.empty() || name == "python") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.empty()) continue;
    std::optional<std::string> version;
    if (value.front() == '"' || value.front() == '\'') {
      version = extract_quoted(value);
    } else if (value.front() == '{') {
      // For { version = "1.0", optional = true } the scan finds the word, skips its 7 characters,
      // requires "=" and takes the quoted 1.0. A table without it, such as { path = "../x" },
      // leaves version unset and the line is dropped.
      std::size_t at = value.find("version");
      if (at != std::string_view::npos) {
        std::string_view rest = trim_start(value.substr(at + 7));
        if (!rest.empty() && rest.front() == '=') version = extract_quoted(trim_start(rest.substr(1)));
      }
    }
    if (!version) continue;
    std::string stripped = strip_operators(*version);
    if (stripped.empty()) continue;
    out[std::move(name)] = std::move(stripped);
  }
  return out;
}

DepMap parse_package_json(std::string_view text) {
  DepMap out;
  auto parsed = core::strict_json::parse_untrusted(text);
  // Text that does not parse gives an empty map, the same result as a manifest without
  // dependencies.
  if (!parsed || !parsed->is_object()) return out;
  if (auto it = parsed->find("dependencies"); it != parsed->end()) visit_string_members(*it, out);
  if (auto it = parsed->find("devDependencies"); it != parsed->end()) visit_string_members(*it, out);
  return out;
}

DepMap parse_requirements_txt(std::string_view text) {
  DepMap out;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || (line.size() >= 3 && starts_with(line, "-r "))) continue;
    // The marker must go before the operator search: in foo>1; python_version>="3" the ">=" ranks
    // above ">" and would be found first. When there is no ";" the search gives npos and substr
    // keeps the whole line.
    line = trim(line.substr(0, line.find(';')));
    line = trim(line.substr(0, line.find('#')));
    std::size_t at = std::string_view::npos, length = 0;
    // The order is a priority, not a position in the line. With "=" ahead of "~=", the line
    // "foo~=1.4" would split at the "=" and give the name "foo~".
    for (std::string_view op : {"~=", ">=", "==", "<=", "!=", ">", "<", "="}) {
      if (std::size_t pos = line.find(op); pos != std::string_view::npos) {
        at = pos;
        length = op.size();
        break;
      }
    }
    // A bare name such as "requests" pins no version, so it is not recorded.
    if (at == std::string_view::npos) continue;
    std::string name = to_lower(trim(line.substr(0, at)));
    std::string_view after = line.substr(at + length);
    // Only the first constraint is kept: "requests>=2.0,<3" gives "requests" with version "2.0".
    std::string version = strip_operators(trim(after.substr(0, after.find(','))));
    if (name.empty() || version.empty()) continue;
    out[std::move(name)] = std::move(version);
  }
  return out;
}

DepMap parse_gradle(std::string_view text) {
  DepMap out;
  // Looks only at the first pair of the given quote in the line. It gives none when the pair is
  // incomplete, empty or holds no ":", which lets the caller try the other kind of quote.
  auto quoted_coordinate = [](std::string_view line, char quote) -> std::optional<std::string_view> {
    std::size_t open = line.find(quote);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = line.find(quote, open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = line.substr(open + 1, close - open - 1);
    if (inner.empty() || inner.find(':') == std::string_view::npos) return std::nullopt;
    return inner;
  };
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    auto coordinate = quoted_coordinate(line, '"');
    if (!coordinate) coordinate = quoted_coordinate(line, '\'');
    if (!coordinate) continue;
    std::size_t first = coordinate->find(':');
    std::size_t second = coordinate->find(':', first + 1);
    // Two colons are required: "group:core:2.1" gives "core" with version "2.1", while
    // "group:core" has no version and is passed over. The group is not kept, so artifacts with the
    // same name in different groups share one entry and the later line wins.
    if (second == std::string_view::npos) continue;
    std::string name = to_lower(trim(coordinate->substr(first + 1, second - first - 1)));
    std::string version = strip_operators(coordinate->substr(second + 1));
    if (name.empty() || version.empty()) continue;
    out[std::move(name)] = std::move(version);
  }
  return out;
}

}  // namespace quorvane::drift::tech_stack_parsers
