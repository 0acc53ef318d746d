/*
 * Compares the declared stack with what the manifests list. Normalizing splits the declaration
 * into usable dependencies and skipped ones, merging reduces the manifests to one version per
 * name, and each usable dependency is then absent, incompatible or fitting, the last giving no
 * entry.
 */
#include "drift/tech_stack.h"

#include <fmt/format.h>

#include "drift/tech_stack_spec.h"
#include "drift/version_compare.h"

namespace quorvane::drift::tech_stack {

db::drift_types::DetectorOutput detect(const nlohmann::json& tech_stack, const std::vector<manifests::ParsedManifest>& parsed) {
  using namespace db::drift_types;
  const auto spec = tech_stack_spec::normalize(tech_stack);
  const auto merged = manifests::merge_deps(parsed);
  DetectorOutput out;
  out.total = spec.deps.size() + spec.skipped.size();
  for (const auto& [spec_ref, reason] : spec.skipped) out.skipped.push_back({spec_ref, reason, DriftKind::TechStack});
  for (const auto& dep : spec.deps) {
    // The lookup is exact and the manifest parsers store lower-cased names, so key has to be in
    // that form to be found; name serves only the messages and evidence.
    auto found = merged.find(dep.key);
    if (found == merged.end()) {
      out.entries.push_back(
          {DriftKind::TechStack, Severity::Medium,
           fmt::format("{}: spec says {} but dep is absent from all {} manifest(s)", dep.name, dep.version, parsed.size()),
           {evidence::SpecField{dep.spec_ref, fmt::format("{}@{}", dep.name, dep.version), "absent"}},
           dep.spec_ref});
      continue;
    }
    // These refer into merged. The path is that of the manifest whose version won the merge, so
    // the finding names the file the listed version came from.
    const auto& [listed, manifest_path] = found->second;
    if (version_compare::versions_compatible(dep.version, listed)) continue;
    out.entries.push_back(
        {DriftKind::TechStack, Severity::High,
         fmt::format("{}: spec says {} but {} has {}", dep.name, dep.version, manifest_path, listed),
         {evidence::DependencyVersion{dep.name, dep.version, listed}, evidence::File{manifest_path}},
         dep.spec_ref});
  }
  return out;
}

}  // namespace quorvane::drift::tech_stack
