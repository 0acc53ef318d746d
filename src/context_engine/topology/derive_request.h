// A request to the topology sink to re-derive part of a project's code topology: the project,
// the project-relative paths that changed, and what asked for it. Senders never wait: a full
// or closed derive queue refuses the request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::context_engine::topology::sink {

enum class DeriveTrigger { Watcher, Apply, Manual };

inline std::string_view derive_trigger_text(DeriveTrigger trigger) {
  switch (trigger) {
    case DeriveTrigger::Watcher:
      return "watcher";
    case DeriveTrigger::Apply:
      return "apply";
    case DeriveTrigger::Manual:
      return "manual";
  }
  return "manual";
}

struct DeriveRequest {
  std::string project_id;
  std::vector<std::string> changed_paths;
  DeriveTrigger trigger = DeriveTrigger::Manual;
};

}  // namespace quorvane::context_engine::topology::sink
