// A request to the topology sink to re-derive a project's code topology: the project, the
// paths that prompted it (merged, not otherwise used: every pass derives the whole project)
// and why. Producers send it without waiting on the bounded derive queue: a full or closed
// queue refuses the request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/derive_trigger.h"

namespace quorvane::context_engine::topology::sink {

using topology::DeriveTrigger;

inline std::string_view derive_trigger_text(DeriveTrigger trigger) { return trigger_text(trigger); }

struct DeriveRequest {
  std::string project_id;
  std::vector<std::string> changed_paths;
  DeriveTrigger trigger = DeriveTrigger::Manual;
};

}  // namespace quorvane::context_engine::topology::sink
