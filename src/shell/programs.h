// The desktop's own programs (dialogs, the browser opener), run with an argument vector, never
// through a shell.
//
// graphical_session: DISPLAY or WAYLAND_DISPLAY is set and not empty. find_program looks a
// bare name up on PATH (an empty entry is the working directory) and answers the first
// executable regular file. run_program starts the program with the application's environment,
// standard input and error on /dev/null, in a process group of its own, reads its standard
// output (at most kOutputLimit bytes are kept) and waits for it to end, at most `limit`: a
// program still running then is killed with its group (`timed_out`, no exit code), so nothing
// the program does (a read of a named pipe, a hung dialog) holds the caller longer. What a
// program it started keeps of its output pipe once it has ended is not waited for. start_detached starts the program in a session of its own
// (a Ctrl-C at the application's terminal does not reach it, nor the browser it starts) with
// all three standard streams on /dev/null, and reaps it on a thread of its own without
// waiting. Both start the program with no blocked signals and default dispositions. Failures
// to start are Shell errors "could not start {program}: {reason}".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvane::shell {

inline constexpr std::size_t kOutputLimit = 64 * 1024;

bool graphical_session();

std::optional<std::filesystem::path> find_program(std::string_view name);

struct ProgramRun {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string output;            // its standard output
  bool timed_out = false;        // killed at the limit
};

Result<ProgramRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

// The limit as a person reads it: "250 ms", "5 s", "10 minutes".
std::string limit_text(std::chrono::milliseconds limit);

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quorvane::shell
