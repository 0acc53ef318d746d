// Why a topology or edge derivation runs: a file change seen by change tracking, the import
// apply step, or a rebuild asked for by hand. Stored as "watcher", "apply", "manual"; when
// requests are merged the later value in this order wins.
#pragma once

#include <string_view>

namespace quorvane::context_engine::topology {

enum class DeriveTrigger { Watcher, Apply, Manual };

inline std::string_view trigger_text(DeriveTrigger trigger) {
  switch (trigger) {
    case DeriveTrigger::Watcher: return "watcher";
    case DeriveTrigger::Apply: return "apply";
    case DeriveTrigger::Manual: return "manual";
  }
  return "manual";
}

}  // namespace quorvane::context_engine::topology
