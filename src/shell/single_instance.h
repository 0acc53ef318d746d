// One running application per user session.
//
// claim takes an exclusive flock on "dev.quorvane.app.lock" in `dir`. The process that gets it
// is the primary: it listens on the Unix socket "dev.quorvane.app.sock" beside the lock (mode
// 0600) and calls `on_reveal` on its listener thread whenever a later launch asks it to reveal
// its window. A later launch (another process, or another claim in the same process) is
// secondary: it connects, sends "reveal" and waits briefly until the primary has handled it.
// The primary's guard stops listening and releases the lock when it goes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.h"

namespace quorvane::shell {

enum class InstanceRole { Primary, Secondary };

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<InstanceGuard> guard;  // set for the primary only
  bool reveal_delivered = false;         // secondary: the primary acknowledged the reveal
};

// `dir` is created when missing. Fails with a Shell error when the lock or the socket cannot
// be set up.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, std::function<void()> on_reveal);

}  // namespace quorvane::shell
