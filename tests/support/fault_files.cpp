#include "support/fault_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

// The state lives in a namespace of its own: the test sources are compiled together in batches.
namespace quorvane::testing::file_faults {

thread_local bool armed = false;
thread_local int nth = 0;
thread_local int counted = 0;
thread_local bool fired_here = false;
thread_local std::string root;  // canonical, without a trailing slash
// Set while a counted call runs: what it calls itself is not counted again.
thread_local bool inside = false;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool under_root(std::string_view path) {
  if (path.empty()) return false;
  std::string absolute(path);
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  return absolute == root || (absolute.size() > root.size() && absolute.compare(0, root.size(), root) == 0 &&
                              absolute[root.size()] == '/');
}

bool fd_under_root(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  return under_root(std::string_view(target, static_cast<std::size_t>(n)));
}

// True when this call is the one that fails (errno is then EIO).
bool fault_now(bool concerned) {
  if (!armed || inside || !concerned) return false;
  ++counted;
  if (counted != nth) return false;
  fired_here = true;
  errno = EIO;
  return true;
}

struct Inside {
  Inside() { inside = true; }
  ~Inside() { inside = false; }
};

}  // namespace quorvane::testing::file_faults

namespace quorvane::testing {

FaultFiles::~FaultFiles() { disarm(); }

void FaultFiles::arm(const std::filesystem::path& folder, int n) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  file_faults::root = (ec ? folder : canonical).string();
  while (file_faults::root.size() > 1 && file_faults::root.back() == '/') file_faults::root.pop_back();
  file_faults::nth = n;
  file_faults::counted = 0;
  file_faults::fired_here = false;
  file_faults::armed = true;
}

void FaultFiles::disarm() { file_faults::armed = false; }

bool FaultFiles::fired() const { return file_faults::fired_here; }

int FaultFiles::changes() const { return file_faults::counted; }

}  // namespace quorvane::testing

// The stand-ins. Each decides whether the call concerns the armed folder only while armed, so
// an unarmed call costs one thread-local read.
using quorvane::testing::file_faults::fault_now;

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = quorvane::testing::file_faults::next<ssize_t (*)(int, const void*, size_t)>("write");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::fd_under_root(fd))) return -1;
  return real(fd, data, size);
}

int fsync(int fd) {
  static auto real = quorvane::testing::file_faults::next<int (*)(int)>("fsync");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::fd_under_root(fd))) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = quorvane::testing::file_faults::next<int (*)(int)>("fdatasync");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::fd_under_root(fd))) return -1;
  return real(fd);
}

int fchmod(int fd, mode_t mode) {
  static auto real = quorvane::testing::file_faults::next<int (*)(int, mode_t)>("fchmod");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::fd_under_root(fd))) return -1;
  return real(fd, mode);
}

int rename(const char* from, const char* to) {
  static auto real = quorvane::testing::file_faults::next<int (*)(const char*, const char*)>("rename");
  if (quorvane::testing::file_faults::armed &&
      fault_now(quorvane::testing::file_faults::under_root(from) || quorvane::testing::file_faults::under_root(to))) {
    return -1;
  }
  quorvane::testing::file_faults::Inside guard;
  return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto real = quorvane::testing::file_faults::next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (quorvane::testing::file_faults::armed && from_dir == AT_FDCWD && to_dir == AT_FDCWD &&
      fault_now(quorvane::testing::file_faults::under_root(from) || quorvane::testing::file_faults::under_root(to))) {
    return -1;
  }
  quorvane::testing::file_faults::Inside guard;
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static auto real = quorvane::testing::file_faults::next<int (*)(const char*)>("unlink");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::under_root(path))) return -1;
  quorvane::testing::file_faults::Inside guard;
  return real(path);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = quorvane::testing::file_faults::next<int (*)(const char*, mode_t)>("mkdir");
  if (quorvane::testing::file_faults::armed && fault_now(quorvane::testing::file_faults::under_root(path))) return -1;
  quorvane::testing::file_faults::Inside guard;
  return real(path, mode);
}

}  // extern "C"
