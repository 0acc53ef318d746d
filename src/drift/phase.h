// The phase detector: changed paths that fall outside the active phase's path globs.
//
// No active phase gives an empty output with total 0; otherwise total is 1 and the spec
// reference "phase[{name}]". The phase's path_globs text must be JSON: not JSON is a
// diagnostic plus the skipped item "phase has no machine-readable `path_globs` — boundary is
// not enforceable"; an array gives its strings, anything else none; no usable globs give the
// same skipped item. A changed path (one leading "./" removed for matching) that no glob
// matches gives one medium entry "file '{path}' falls outside active phase '{name}'".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/drift_types.h"

namespace quorvane::drift::phase {

struct ActivePhase {
  std::string name;
  std::string path_globs;  // the stored JSON text
};

db::drift_types::DetectorOutput detect(const std::optional<ActivePhase>& active, const std::vector<std::string>& changed_paths);

}  // namespace quorvane::drift::phase
