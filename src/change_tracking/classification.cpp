/*
 * Adds four partial scores into a confidence and maps the sum to a category by thresholds. Each
 * block appends its reason as it scores, so moving a block also reorders the stored reasons.
 */
#include "change_tracking/classification.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvane::change_tracking::classification {

namespace {

constexpr uint32_t kMaxScopeHops = 3;
// The floating-point product 0.2 × 0.2, as stored confidences have always carried it.
constexpr double kUngovernedNovelty = 0.04000000000000001;

}  // namespace

std::string_view classification_text(ChangeClassification classification) {
  switch (classification) {
    case ChangeClassification::Expected:
      return "expected";
    case ChangeClassification::Growth:
      return "growth";
    case ChangeClassification::Drift:
      return "drift";
    case ChangeClassification::Unknown:
      return "unknown";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "unknown";
}

ClassificationResult classify_change(const classification_signals::ClassificationSignals& signals) {
  ClassificationResult result;
  double governance = 0.0;
  if (signals.governed) {
    result.reasons.emplace_back("File matches a governed file mapping");
    governance = 0.3;
  } else {
    result.reasons.emplace_back("File has no governance file mapping");
  }

  double task = 0.0;
  if (signals.task_aligned) {
    // nearbyint rounds a half to the even neighbour in the default rounding mode.
    result.reasons.push_back(fmt::format("Change aligns with active task (overlap: {:.0f}%)",
                                         std::nearbyint(signals.task_overlap * 100.0)));
    task = signals.task_overlap * 0.25;
  } else {
    result.reasons.emplace_back("No active task covers this area");
  }

  double scope = 0.0;
  if (signals.has_declared_scope) {
    if (signals.scope_hops == 0) {
      result.reasons.emplace_back("Within declared session scope");
      scope = 0.25;
    } else if (signals.scope_hops <= kMaxScopeHops) {
      result.reasons.push_back(fmt::format("{} hops from declared scope", signals.scope_hops));
      // This is 1 - hops/3, scaled: 1 hop gives about 0.167, 2 about 0.083 and 3 gives 0, so 3
      // hops score the same as any greater distance and differ only in the reason.
      scope = (static_cast<double>(signals.scope_hops) / -3.0 + 1.0) * 0.25;
    } else {
      result.reasons.push_back(
          fmt::format("{} hops from declared scope (exceeds max {})", signals.scope_hops, kMaxScopeHops));
    }
  } else {
    result.reasons.emplace_back("No declared scope for session");
    // Half the scope weight, which places an undeclared scope between 1 and 2 hops.
    scope = 0.125;
  }

  double novelty = 0.2;
  // Tested first, so a new ungoverned dependency file gets this lower score and not 0.06.
  if (!signals.governed && signals.is_new) {
    result.reasons.emplace_back("New symbols in ungoverned area");
    novelty = kUngovernedNovelty;
  } else if (signals.dependency_file) {
    result.reasons.emplace_back("Dependency file modified");
    novelty = 0.06;
  }

  // A governed change with no task and no declared scope gives 0.3 + 0 + 0.125 + 0.2 = 0.625,
  // which is growth.
  result.confidence = governance + task + scope + novelty;
  if (result.confidence >= 0.75) {
    result.classification = ChangeClassification::Expected;
  } else if (result.confidence >= 0.45) {
    // Without governance or a task the sum is at most 0.25 + 0.2 = 0.45, so drift comes from this
    // branch only at the threshold itself, at 0 hops.
    result.classification =
        signals.governed || signals.task_aligned ? ChangeClassification::Growth : ChangeClassification::Drift;
  } else if (result.confidence >= 0.2) {
    result.classification = ChangeClassification::Drift;
  } else {
    result.classification = ChangeClassification::Unknown;
  }
  return result;
}

}  // namespace quorvane::change_tracking::classification
