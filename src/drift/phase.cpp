/*
 * Checks changed paths against the active phase's globs and reports those that none of them
 * covers. The stored JSON becomes strings, then compiled globs, then one GlobSet; a stage that
 * leaves nothing to match with returns a skipped item, so an unreadable boundary flags no file.
 * The scope detector uses the same matcher the other way round, with a match as the finding.
 */
#include "drift/phase.h"

#include <fmt/format.h>

#include "core/strict_json.h"
#include "logging/log.h"
#include "drift/path_globs.h"
#include "drift/scope.h"

namespace quorvane::drift::phase {

db::drift_types::DetectorOutput detect(const std::optional<ActivePhase>& active, const std::vector<std::string>& changed_paths) {
  using namespace db::drift_types;
  DetectorOutput out;
  if (!active) return out;
  // Set before the early returns below, so a phase that ends up skipped is still counted.
  out.total = 1;
  const std::string spec_ref = fmt::format("phase[{}]", active->name);
  const SkippedItem unenforceable{spec_ref, "phase has no machine-readable `path_globs` \u2014 boundary is not enforceable",
                                  DriftKind::PhaseBoundary};
  auto parsed = core::strict_json::parse_untrusted(active->path_globs);
  if (!parsed) {
    out.diagnostics.push_back(
        {"phase", fmt::format("path_globs for phase '{}' is not valid JSON: {}", active->name, parsed.error()), spec_ref});
    out.skipped.push_back(unenforceable);
    return out;
  }
  std::vector<std::string> globs;
  // Valid JSON of another shape, such as a lone string, leaves globs empty and is skipped without
  // a diagnostic.
  if (parsed->is_array()) {
    for (const auto& glob : *parsed) {
      if (glob.is_string()) globs.push_back(glob.get<std::string>());
    }
  }
  if (globs.empty()) {
    out.skipped.push_back(unenforceable);
    return out;
  }
  std::vector<path_globs::CompiledGlob> compiled;
  for (const auto& glob : globs) {
    auto one = path_globs::compile_glob(glob);
    if (!one) {
      out.diagnostics.push_back(
          {"phase", fmt::format("malformed glob '{}' in phase '{}': {}", glob, active->name, one.error()), spec_ref});
      continue;
    }
    compiled.push_back(std::move(*one));
  }
  if (compiled.empty()) {
    out.skipped.push_back(unenforceable);
    return out;
  }
  auto set = path_globs::GlobSet::build(compiled);
  if (!set) {
    logging::warn("phase glob set build failed", {{"phase", active->name}, {"error", set.error()}});
    out.diagnostics.push_back(
        {"phase", fmt::format("glob set build failed for phase '{}': {}", active->name, set.error()), spec_ref});
    out.skipped.push_back({spec_ref, fmt::format("glob set build failed: {}", set.error()), DriftKind::PhaseBoundary});
    return out;
  }
  for (const auto& path : changed_paths) {
    // Only the matching sees the shortened path; the entry and its evidence keep the path as it
    // was passed in.
    if (set->is_match(scope::strip_dot_slash(path))) continue;
    out.entries.push_back({DriftKind::PhaseBoundary, Severity::Medium,
                           fmt::format("file '{}' falls outside active phase '{}'", path, active->name),
                           {evidence::File{path}},
                           spec_ref});
  }
  return out;
}

}  // namespace quorvane::drift::phase
