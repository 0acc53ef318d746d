/*
 * Compares the dependencies that decisions forbid with those the manifests list. The manifests are
 * merged once, then each decision yields either one skipped item or one finding per forbidden name
 * that is present.
 */
#include "drift/decision.h"

#include <fmt/format.h>

#include "text/unicode_text.h"
#include "enforcement/coverage.h"

namespace quorvane::drift::decision {

db::drift_types::DetectorOutput detect(const nlohmann::json& decisions, const std::vector<manifests::ParsedManifest>& parsed) {
  using namespace db::drift_types;
  DetectorOutput out;
  if (!decisions.is_array()) return out;
  const auto merged = manifests::merge_deps(parsed);
  out.total = decisions.size();
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const auto& element = decisions[i];
    const std::string spec_ref = fmt::format("decisions[{}]", i);
    // Stays empty when the element has no string "decision"; a violation is still reported, with
    // nothing after the colon.
    std::string text;
    if (element.is_object()) {
      if (auto it = element.find("decision"); it != element.end() && it->is_string()) text = it->get<std::string>();
    }
    const auto forbidden = quorvane::enforcement::coverage::parse_forbids(element);
    if (forbidden.empty()) {
      out.skipped.push_back({spec_ref, "decision has no `forbids` list \u2014 not machine-enforceable", DriftKind::Decision});
      continue;
    }
    for (const auto& name : forbidden) {
      // Only the lookup key is lower-cased; the message and the evidence keep the decision's
      // spelling.
      auto found = merged.find(text::unicode_text::to_lower(name));
      // An absent dependency means the decision is respected: no entry, and no skipped item, so it
      // still counts as enforceable.
      if (found == merged.end()) continue;
      const auto& [version, manifest_path] = found->second;
      out.entries.push_back(
          {DriftKind::Decision, Severity::High,
           fmt::format("decision violation: '{}' (in {}) was forbidden by decision: {}", name, manifest_path, text),
           {evidence::DependencyVersion{name, "absent", version}, evidence::File{manifest_path}},
           spec_ref});
    }
  }
  return out;
}

}  // namespace quorvane::drift::decision
