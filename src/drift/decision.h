// The decision detector: dependencies a decision forbids that a manifest of the repository
// lists.
//
// For each decision (index i, spec reference "decisions[{i}]") the forbidden names are
// parse_forbids of it; none makes it a skipped item "decision has no `forbids` list — not
// machine-enforceable". Each forbidden name, lower-cased, is looked up exactly in the merged
// dependency map; a hit is a high finding "decision violation: '{name}' (in {manifest}) was
// forbidden by decision: {text}" with dependency_version (expected "absent") and file
// evidence. A value that is not an array gives an empty output. Pure; never fails.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "drift/manifests.h"
#include "db/drift_types.h"

namespace quorvane::drift::decision {

db::drift_types::DetectorOutput detect(const nlohmann::json& decisions, const std::vector<manifests::ParsedManifest>& parsed);

}  // namespace quorvane::drift::decision
