// Child processes with piped output (the MCP server runs as one).
//
// spawn starts `program` (a path, no search) with `args`, the application's environment plus
// `env` (later entries win), the standard input a pipe held open by the Child, and the
// standard output and error read on a thread of the Child's own. Each output line (without
// its line break; a last unterminated piece counts as a line) and finally one Terminated
// event go to the handler on that thread. Once the process has been reaped and that event
// delivered, the Child holds no thread, descriptor or handler any more, however long the
// handle itself is kept. The child starts with no blocked signals and default signal
// dispositions, whatever the application set for itself. Destroying a Child that still runs
// kills it (SIGKILL) and waits until its last event was delivered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvane::shell {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind = Kind::Stdout;
  std::string line;                // Stdout and Stderr
  std::optional<int> exit_code;    // Terminated: the exit status when it exited
  std::optional<int> signal;       // Terminated: the signal that ended it
};

using ProcessEventHandler = std::function<void(const ProcessEvent&)>;

class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // Sends `signal` while the process has not been reaped; a no-op afterwards.
  virtual Status send_signal(int signal) = 0;
  // Waits until the process has ended and its Terminated event was delivered, at most
  // `limit`; true when it has.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  virtual bool finished() const = 0;
};

// A Shell error with the operating system's text when the process cannot be started.
Result<std::unique_ptr<Child>> spawn_process(const SpawnRequest& request, ProcessEventHandler handler);

}  // namespace quorvane::shell
