/*
 * Reports changed paths that match the globs of a non-goal. Each array element gets its own globs
 * and its own matcher, so one that cannot be enforced becomes a skipped item while the rest still
 * run, and its index ties entries, skips and diagnostics back to it. A path under two non-goals
 * gives two entries. The phase detector also calls strip_dot_slash, so both match the same form of
 * a path.
 */
#include "drift/scope.h"

#include <fmt/format.h>

#include "text/unicode_text.h"
#include "drift/path_globs.h"

namespace quorvane::drift::scope {

std::vector<std::string> parse_glob_strings(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text::unicode_text::trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    // The end test comes after the piece is stored because the last piece has no comma behind it:
    // "a, b" gives "a" and then "b".
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The result is a view into the argument's storage and must not outlive it. "././a" becomes "./a",
// since the prefix is removed once.
std::string_view strip_dot_slash(std::string_view path) {
  if (path.size() >= 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

db::drift_types::DetectorOutput detect(const nlohmann::json& non_goals, const std::vector<std::string>& changed_paths) {
  using namespace db::drift_types;
  DetectorOutput out;
  if (!non_goals.is_array()) return out;
  // Counts elements of every kind, including those that are skipped below.
  out.total = non_goals.size();
  for (std::size_t i = 0; i < non_goals.size(); ++i) {
    const auto& element = non_goals[i];
    const std::string spec_ref = fmt::format("non_goals[{}]", i);
    std::string name;
    std::vector<std::string> globs;
    if (element.is_object()) {
      if (auto it = element.find("non_goal"); it != element.end() && it->is_string()) name = it->get<std::string>();
      // A value that is neither a string nor an array leaves globs empty, as does a missing
      // member, and the element is then skipped.
      if (auto it = element.find("path_globs"); it != element.end()) {
        if (it->is_string()) globs = parse_glob_strings(it->get_ref<const std::string&>());
        if (it->is_array()) {
          for (const auto& glob : *it) {
            if (glob.is_string()) globs.push_back(glob.get<std::string>());
          }
        }
      }
    } else if (element.is_string()) {
      name = element.get<std::string>();
    }
    // Plain-string elements end here too, since they set a name but no globs.
    if (globs.empty()) {
      out.skipped.push_back({spec_ref, "no `path_globs` \u2014 not machine-enforceable", DriftKind::Scope});
      continue;
    }
    std::vector<path_globs::CompiledGlob> compiled;
    for (const auto& glob : globs) {
      auto one = path_globs::compile_glob(glob);
      if (!one) {
        out.diagnostics.push_back(
            {"scope", fmt::format("malformed glob '{}' in non_goals[{}]: {}", glob, i, one.error()), spec_ref});
        continue;
      }
      compiled.push_back(std::move(*one));
    }
    // Reached only when globs were given and none compiled; each already has its diagnostic, so
    // the reason differs from the one for having no globs.
    if (compiled.empty()) {
      out.skipped.push_back(
          {spec_ref, "all `path_globs` entries were malformed \u2014 not machine-enforceable", DriftKind::Scope});
      continue;
    }
    auto set = path_globs::GlobSet::build(compiled);
    if (!set) {
      out.diagnostics.push_back({"scope", fmt::format("glob set build failed for non_goals[{}]: {}", i, set.error()), spec_ref});
      out.skipped.push_back({spec_ref, fmt::format("glob set build failed: {}", set.error()), DriftKind::Scope});
      continue;
    }
    for (const auto& path : changed_paths) {
      // All globs of the element are tested in one match, so a path that fits several of them
      // still gives a single entry for this non-goal.
      if (!set->is_match(strip_dot_slash(path))) continue;
      out.entries.push_back({DriftKind::Scope, Severity::High,
                             fmt::format("scope violation: '{}' touches non-goal '{}'", path, name),
                             {evidence::File{path}},
                             spec_ref});
    }
  }
  return out;
}

}  // namespace quorvane::drift::scope
