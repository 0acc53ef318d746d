/*
 * Merges the findings of five detectors into one drift report. aggregate_detectors reads the
 * coverage figures from the raw outputs, moves their entries and diagnostics into the report, caps
 * them and sorts by severity, so the cap never changes the coverage. The final sort depends on the
 * cap having run first, because it keeps the order the cap left among equal entries.
 */
#include "drift/aggregator.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "drift/decision.h"
#include "drift/scope.h"
#include "drift/tech_stack.h"

namespace quorvane::drift::aggregator {

namespace {

using namespace db::drift_types;

// Lower ranks sort first, so reordering the enumerators would reorder the reports.
int severity_rank(Severity severity) { return static_cast<int>(severity); }  // High 0, Medium 1, Low 2

// With total 5 and 2 skipped items this gives 3. The guard keeps the unsigned subtraction from
// wrapping when more items were skipped than counted.
uint64_t enforceable(const DetectorOutput& output) {
  return output.total >= output.skipped.size() ? output.total - output.skipped.size() : 0;
}

}  // namespace

void cap_per_spec_item(std::vector<DriftEntry>& entries, std::vector<DriftDiagnostic>& diagnostics) {
  // This order also decides which entries survive the cap: within a pair, those whose summaries
  // sort first.
  std::stable_sort(entries.begin(), entries.end(), [](const DriftEntry& a, const DriftEntry& b) {
    if (kind_word(a.kind) != kind_word(b.kind)) return kind_word(a.kind) < kind_word(b.kind);
    if (a.spec_ref != b.spec_ref) return !a.spec_ref || (b.spec_ref && *a.spec_ref < *b.spec_ref);
    return a.summary < b.summary;
  });
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> counts;  // kept, suppressed
  std::vector<DriftEntry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    // A new pair starts at zero kept and zero suppressed. An entry without a reference counts
    // under the empty string. With 53 entries for constraints[2], 50 are kept and the diagnostic
    // reports 3.
    auto& [retained, suppressed] = counts[{std::string(kind_word(entry.kind)), entry.spec_ref.value_or("")}];
    if (retained < kMaxEntriesPerSpecItem) {
      ++retained;
      kept.push_back(std::move(entry));
    } else {
      ++suppressed;
    }
  }
  entries = std::move(kept);
  for (const auto& [key, count] : counts) {
    if (count.second == 0) continue;
    diagnostics.push_back(
        {key.first, fmt::format("{} additional entries suppressed for {}", count.second, key.second), key.second});
  }
}

DriftReport aggregate_detectors(const DetectorInputs& in) {
  // The names bound below match these calls by position, so both lists must change together. The
  // order also sets the order of the detectors' diagnostics.
  DetectorOutput outputs[] = {
      tech_stack::detect(in.tech_stack, in.manifests),
      constraint::detect(in.constraints, in.sources),
      scope::detect(in.non_goals, in.changed_paths),
      phase::detect(in.active_phase, in.changed_paths),
      decision::detect(in.decisions, in.manifests),
  };
  const auto& [stack, constraints, scope, phase, decisions] = outputs;

  DriftReport report;
  report.project_id = in.project_id;
  auto& c = report.coverage;
  c.constraints_total = constraints.total;
  c.constraints_enforceable = enforceable(constraints);
  c.non_goals_total = scope.total;
  c.non_goals_enforceable = enforceable(scope);
  c.decisions_total = decisions.total;
  c.decisions_enforceable = enforceable(decisions);
  c.tech_stack_total = stack.total;
  c.tech_stack_enforceable = enforceable(stack);
  // Without an active phase the field keeps its default.
  if (in.active_phase) c.phase_has_globs = phase.skipped.empty();
  c.baseline_present = in.baseline_present;

  for (auto& output : outputs) {
    for (auto& entry : output.entries) report.entries.push_back(std::move(entry));
    for (auto& diagnostic : output.diagnostics) report.diagnostics.push_back(std::move(diagnostic));
  }
  cap_per_spec_item(report.entries, report.diagnostics);
  // Compares only severity and kind; being stable, it preserves the reference and summary order
  // set by cap_per_spec_item.
  std::stable_sort(report.entries.begin(), report.entries.end(), [](const DriftEntry& a, const DriftEntry& b) {
    if (a.severity != b.severity) return severity_rank(a.severity) < severity_rank(b.severity);
    return kind_word(a.kind) < kind_word(b.kind);
  });
  report.generated_at = now_generated_at();
  return report;
}

}  // namespace quorvane::drift::aggregator
