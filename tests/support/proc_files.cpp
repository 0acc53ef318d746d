/*
 * Turns /proc entries into strings and maps using plain system calls, whose failures come back as
 * return values. Environment and command line share one read loop; when it answers with empty
 * text, the parsing finds nothing to add.
 */
#include "support/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

namespace quorvane::testing {

std::string read_proc_fd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // An interrupting signal says nothing about the watched process, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();  // ended while being read: a part is no answer
    break;
  }
  return out;
}

std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = read_proc_fd(fd);
  ::close(fd);
  return out;
}

std::map<std::string, std::string> process_environ(pid_t pid) {
  std::map<std::string, std::string> out;
  std::stringstream entries(read_proc_file(fmt::format("/proc/{}/environ", pid)));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    auto eq = entry.find('=');
    // Splits at the first '=': A=b=c gives A the value b=c.
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string process_cmdline(pid_t pid) { return read_proc_file(fmt::format("/proc/{}/cmdline", pid)); }

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  // For pid 0 the answer also includes the descriptor this iteration itself holds open on the
  // folder.
  const std::filesystem::path folder(pid == 0 ? std::string("/proc/self/fd") : fmt::format("/proc/{}/fd", pid));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    char target[512];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target);
    if (n <= 0) continue;  // closed meanwhile
    try {
      // readlink adds no NUL, so its count sets the length.
      out[std::stoi(it->path().filename().string())] = std::string(target, static_cast<std::size_t>(n));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace quorvane::testing
