// One running application per data folder.
//
// The lock is keyed on the data the instance opens, not on the session: claim takes an
// exclusive flock on "dev.quorvane.app.lock" in `lock_dir` (the folder holding the databases),
// so a launch from cron or an ssh session, without $XDG_RUNTIME_DIR, finds the running instance
// all the same. The process that gets the lock is the primary: it listens on a Unix socket
// (mode 0600) in `socket_dir` when given, else beside the lock, and records the socket's path in
// the lock file; it calls `on_reveal` on its listener thread whenever a later launch asks it to
// reveal its window. When no socket can be had (a path too long for one, a refused bind) the
// primary runs without it and only the reveal is lost. A later launch (another process, or
// another claim in the same process) is secondary: it reads the socket's path from the lock
// file, connects, sends "reveal" and waits briefly until the primary has handled it; it is
// secondary whether or not the reveal arrives. A launch that gets the lock first asks the
// sockets this data folder's instance listens on: one that answers is a running instance whose
// lock file was removed under it, and the launch is secondary. The primary's guard stops listening, removes
// its socket and releases the lock when it goes; the lock file stays. Having handled a reveal,
// the primary hands the secondary the page's launch address (`page_address`, when it has one
// yet), so the person who launched again can open it; it does so only to a process of its own
// user (the socket's peer credentials), and a secondary takes an address only from such a
// primary, and only printable ASCII.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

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
  std::optional<pid_t> primary_pid;      // secondary: the running instance, when its socket said
  std::optional<std::string> page_address;  // secondary: the running instance's launch address
};

// The primary's launch address for a later launch, asked on the listener thread after each
// reveal; none while it has none yet.
using PageAddressSource = std::function<std::optional<std::string>()>;

inline constexpr std::string_view kInstanceLockName = "dev.quorvane.app.lock";

// `lock_dir` is created (0700, missing parents too) when missing. Fails with a Shell error when
// the lock cannot be opened or taken for another reason than a running primary.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& lock_dir,
                                            const std::optional<std::filesystem::path>& socket_dir,
                                            std::function<void()> on_reveal, PageAddressSource page_address = {});

}  // namespace quorvane::shell
