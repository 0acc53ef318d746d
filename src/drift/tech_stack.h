// The tech-stack detector: each pinned dependency of the declared stack against the merged
// dependency map of the repository's manifests.
//
// A dependency no manifest lists is a medium finding "{name}: spec says {version} but dep is
// absent from all {n} manifest(s)" with spec_field evidence; one whose listed version does not
// satisfy the declared one (version_compare) is a high finding "{name}: spec says {version} but
// {manifest} has {listed}" with dependency_version and file evidence. Unusable declarations are
// skipped items; total counts declarations and skipped ones. Pure; never fails.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "drift/manifests.h"
#include "db/drift_types.h"

namespace quorvane::drift::tech_stack {

db::drift_types::DetectorOutput detect(const nlohmann::json& tech_stack, const std::vector<manifests::ParsedManifest>& parsed);

}  // namespace quorvane::drift::tech_stack
