#include "support/fault_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The state lives in a namespace of its own: the test sources are compiled together in batches.
namespace quorvane::testing::file_faults {

thread_local bool armed = false;
thread_local bool persistent = false;
thread_local int nth = 0;
thread_local int counted = 0;
thread_local bool fired_here = false;
thread_local std::vector<std::string> roots;  // canonical, without a trailing slash
// Set while a counted call runs: what it calls itself is not counted again.
thread_local bool inside = false;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool is_database(std::string_view path) {
  for (std::string_view end : {".db", "-wal", "-shm", "-journal"}) {
    if (path.ends_with(end)) return true;
  }
  return false;
}

bool under_roots(std::string_view path) {
  if (path.empty()) return false;
  std::string absolute(path);
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  if (is_database(absolute)) return false;
  for (const std::string& root : roots) {
    if (absolute == root || (absolute.size() > root.size() && absolute.compare(0, root.size(), root) == 0 &&
                             absolute[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The path a descriptor stands for, or empty.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

bool fd_under_roots(int fd) { return under_roots(fd_path(fd)); }

// A path given relative to a folder's descriptor, made absolute.
std::string at_path(int dir, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/' || dir == AT_FDCWD) return path;
  const std::string folder = fd_path(dir);
  return folder.empty() ? std::string() : folder + "/" + path;
}

// True when this call is one that fails (errno is then EIO).
bool fault_now(bool concerned) {
  if (!armed || inside || !concerned) return false;
  ++counted;
  if (persistent ? counted < nth : counted != nth) return false;
  fired_here = true;
  errno = EIO;
  return true;
}

struct Inside {
  Inside() { inside = true; }
  ~Inside() { inside = false; }
};

bool writable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace quorvane::testing::file_faults

namespace quorvane::testing {

FaultFiles::~FaultFiles() { disarm(); }

void FaultFiles::arm(const std::filesystem::path& folder, int n, Mode mode) {
  arm(std::vector<std::filesystem::path>{folder}, n, mode);
}

void FaultFiles::arm(const std::vector<std::filesystem::path>& folders, int n, Mode mode) {
  file_faults::roots.clear();
  for (const auto& folder : folders) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    std::string root = (ec ? folder : canonical).string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    file_faults::roots.push_back(std::move(root));
  }
  file_faults::nth = n;
  file_faults::persistent = mode == Mode::Persistent;
  file_faults::counted = 0;
  file_faults::fired_here = false;
  file_faults::armed = true;
}

void FaultFiles::disarm() { file_faults::armed = false; }

bool FaultFiles::fired() const { return file_faults::fired_here; }

int FaultFiles::changes() const { return file_faults::counted; }

}  // namespace quorvane::testing

// The stand-ins. Each decides whether the call concerns the armed folders only while armed, so
// an unarmed call costs one thread-local read.
namespace ff = quorvane::testing::file_faults;

namespace {

bool fd_fault(int fd) { return ff::armed && ff::fault_now(ff::fd_under_roots(fd)); }

bool path_fault(const char* path) { return ff::armed && path != nullptr && ff::fault_now(ff::under_roots(path)); }

bool creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

mode_t mode_argument(int flags, va_list args) {
  const bool with_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return with_mode ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = ff::next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd_fault(fd)) return -1;
  return real(fd, data, size);
}

int fsync(int fd) {
  static auto real = ff::next<int (*)(int)>("fsync");
  if (fd_fault(fd)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = ff::next<int (*)(int)>("fdatasync");
  if (fd_fault(fd)) return -1;
  return real(fd);
}

int fchmod(int fd, mode_t mode) {
  static auto real = ff::next<int (*)(int, mode_t)>("fchmod");
  if (fd_fault(fd)) return -1;
  return real(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  static auto real = ff::next<int (*)(const char*, mode_t)>("chmod");
  if (path_fault(path)) return -1;
  ff::Inside guard;
  return real(path, mode);
}

int ftruncate(int fd, off_t length) {
  static auto real = ff::next<int (*)(int, off_t)>("ftruncate");
  if (fd_fault(fd)) return -1;
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  static auto real = ff::next<int (*)(int, off64_t)>("ftruncate64");
  if (fd_fault(fd)) return -1;
  return real(fd, length);
}

int close(int fd) {
  static auto real = ff::next<int (*)(int)>("close");
  if (ff::armed && !ff::inside && ff::writable(fd) && ff::fault_now(ff::fd_under_roots(fd))) {
    // The descriptor is released all the same, as Linux does after a close that reports an error.
    real(fd);
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int open(const char* path, int flags, ...) {
  static auto real = ff::next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (creates(flags) && path_fault(path)) return -1;
  ff::Inside guard;
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto real = ff::next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (creates(flags) && path_fault(path)) return -1;
  ff::Inside guard;
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = ff::next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (creates(flags) && ff::armed && ff::fault_now(ff::under_roots(ff::at_path(dir, path)))) return -1;
  ff::Inside guard;
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  static auto real = ff::next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (creates(flags) && ff::armed && ff::fault_now(ff::under_roots(ff::at_path(dir, path)))) return -1;
  ff::Inside guard;
  return real(dir, path, flags, mode);
}

int rename(const char* from, const char* to) {
  static auto real = ff::next<int (*)(const char*, const char*)>("rename");
  if (ff::armed && ff::fault_now(ff::under_roots(from) || ff::under_roots(to))) return -1;
  ff::Inside guard;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = ff::next<int (*)(int, const char*, int, const char*)>("renameat");
  if (ff::armed &&
      ff::fault_now(ff::under_roots(ff::at_path(from_dir, from)) || ff::under_roots(ff::at_path(to_dir, to)))) {
    return -1;
  }
  ff::Inside guard;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto real = ff::next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (ff::armed &&
      ff::fault_now(ff::under_roots(ff::at_path(from_dir, from)) || ff::under_roots(ff::at_path(to_dir, to)))) {
    return -1;
  }
  ff::Inside guard;
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static auto real = ff::next<int (*)(const char*)>("unlink");
  if (path_fault(path)) return -1;
  ff::Inside guard;
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = ff::next<int (*)(int, const char*, int)>("unlinkat");
  if (ff::armed && ff::fault_now(ff::under_roots(ff::at_path(dir, path)))) return -1;
  ff::Inside guard;
  return real(dir, path, flags);
}

int remove(const char* path) {
  static auto real = ff::next<int (*)(const char*)>("remove");
  if (path_fault(path)) return -1;
  ff::Inside guard;
  return real(path);
}

int rmdir(const char* path) {
  static auto real = ff::next<int (*)(const char*)>("rmdir");
  if (path_fault(path)) return -1;
  ff::Inside guard;
  return real(path);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = ff::next<int (*)(const char*, mode_t)>("mkdir");
  if (path_fault(path)) return -1;
  ff::Inside guard;
  return real(path, mode);
}

}  // extern "C"
