// The desktop's own programs (dialogs, the browser opener), run with an argument vector, never
// through a shell.
//
// graphical_session: DISPLAY or WAYLAND_DISPLAY is set and not empty. find_program looks a
// bare name up on PATH (an empty entry is the working directory) and answers the first
// executable regular file. run_program starts the program with the application's environment,
// standard input and error on /dev/null, reads its standard output (at most kOutputLimit bytes
// are kept) and waits for it to end. start_detached starts the program in a session of its own
// (a Ctrl-C at the application's terminal does not reach it, nor the browser it starts) with
// all three standard streams on /dev/null, and reaps it on a thread of its own without
// waiting. Both start the program with no blocked signals and default dispositions. Failures
// to start are Shell errors "could not start {program}: {reason}".
#pragma once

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
};

Result<ProgramRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quorvane::shell
