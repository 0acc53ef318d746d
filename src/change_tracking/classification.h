// Judges one change from its signals: "expected", "growth", "drift" or "unknown", with a
// confidence between 0 and 1 and the reasons, in the order the steps add them.
//
// Scores, added in this order and never capped: governed 0.3 ("File matches a governed file
// mapping") else 0 ("File has no governance file mapping"); an aligned task overlap × 0.25
// ("Change aligns with active task (overlap: N%)", N the overlap in whole percent, a half
// rounding to even) else 0 ("No active task covers this area"); a declared scope 0.25 at 0 hops
// ("Within declared session scope"), (1 − hops/3) × 0.25 at 1 to 3 ("N hops from declared
// scope"), 0 beyond ("N hops from declared scope (exceeds max 3)"), without one 0.125 ("No
// declared scope for session"); novelty 0.2 × 0.2 for a new ungoverned file ("New symbols in
// ungoverned area"), else 0.06 for a dependency file ("Dependency file modified"), else 0.2 and
// no reason. Category: ≥ 0.75 expected; ≥ 0.45 growth when governed or task-aligned, else
// drift; ≥ 0.2 drift; below, unknown. It cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "change_tracking/classification_signals.h"

namespace quorvane::change_tracking::classification {

enum class ChangeClassification { Expected = 0, Growth = 1, Drift = 2, Unknown = 3 };

std::string_view classification_text(ChangeClassification classification);

struct ClassificationResult {
  double confidence = 0.0;
  ChangeClassification classification = ChangeClassification::Unknown;
  std::vector<std::string> reasons;
};

ClassificationResult classify_change(const classification_signals::ClassificationSignals& signals);

}  // namespace quorvane::change_tracking::classification
