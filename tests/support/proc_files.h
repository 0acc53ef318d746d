// What /proc tells about another process, for tests that watch the children a program starts.
// Such a child can end at any moment: a read from its /proc entry then fails with ESRCH, which
// the standard streams turn into an exception. These answer "nothing" instead, as for a process
// that never was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace quorvane::testing {

// The whole of a /proc file; empty when it cannot be opened or read (the process has ended).
std::string read_proc_file(const std::filesystem::path& path);

// The rest of an open /proc file, closing nothing; empty when a read fails, as one does once
// the process has ended after the file was opened.
std::string read_proc_fd(int fd);

// The environment of process `pid`, by name; empty when the process has ended.
std::map<std::string, std::string> process_environ(pid_t pid);

// The command line of process `pid` with its arguments joined by NUL; empty when it has ended.
std::string process_cmdline(pid_t pid);

// What each open descriptor of process `pid` refers to ("socket:[123]", "pipe:[45]", a path),
// by descriptor number; empty when it has ended. `pid` 0 is this process.
std::map<int, std::string> open_descriptors(pid_t pid);

}  // namespace quorvane::testing
