#include "support/full_disk.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

// The state lives in a namespace of its own: the test sources are compiled together in batches.
namespace quorvane::testing::full_disk {

std::atomic<bool> armed{false};
std::atomic<int> refused_writes{0};
std::mutex root_mutex;
std::string root;  // canonical, with a trailing slash, and the name prefix

sqlite3_syscall_ptr real_write = nullptr;
sqlite3_syscall_ptr real_pwrite = nullptr;
sqlite3_syscall_ptr real_pwrite64 = nullptr;
sqlite3_syscall_ptr real_fallocate = nullptr;

// Asks the kernel for the path behind the descriptor, since a write call carries no name. readlink
// adds no terminating zero, so the length comes from its answer.
bool under_root(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view path(target, static_cast<std::size_t>(n));
  std::lock_guard lock(root_mutex);
  return path.starts_with(root);
}

// Whether this write is refused; errno is then ENOSPC.
bool refuse(int fd) {
  // The flag is tested first, so a write made while nothing is armed skips the readlink and the
  // lock.
  if (!armed.load(std::memory_order_acquire) || !under_root(fd)) return false;
  refused_writes.fetch_add(1);
  errno = ENOSPC;
  return true;
}

ssize_t full_write(int fd, const void* data, size_t size) {
  if (refuse(fd)) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(real_write)(fd, data, size);
}

ssize_t full_pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (refuse(fd)) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real_pwrite)(fd, data, size, offset);
}

ssize_t full_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (refuse(fd)) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(real_pwrite64)(fd, data, size, offset);
}

// posix_fallocate's shape: the error number is the answer.
int full_fallocate(int fd, off_t offset, off_t length) {
  if (refuse(fd)) return ENOSPC;
  return reinterpret_cast<int (*)(int, off_t, off_t)>(real_fallocate)(fd, offset, length);
}

void replace(sqlite3_vfs* unix_vfs, const char* name, sqlite3_syscall_ptr& real, sqlite3_syscall_ptr ours) {
  real = unix_vfs->xGetSystemCall(unix_vfs, name);
  if (real == nullptr) return;  // not used by this build of SQLite
  if (unix_vfs->xSetSystemCall(unix_vfs, name, ours) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQLite did not take a stand-in for ") + name);
  }
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 3) throw std::runtime_error("SQLite has no \"unix\" file system");
    replace(unix_vfs, "write", real_write, reinterpret_cast<sqlite3_syscall_ptr>(&full_write));
    replace(unix_vfs, "pwrite", real_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(&full_pwrite));
    replace(unix_vfs, "pwrite64", real_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&full_pwrite64));
    replace(unix_vfs, "fallocate", real_fallocate, reinterpret_cast<sqlite3_syscall_ptr>(&full_fallocate));
  });
}

}  // namespace quorvane::testing::full_disk

namespace quorvane::testing {

FullDatabaseDisk::FullDatabaseDisk(const std::filesystem::path& folder, std::string name_prefix) {
  full_disk::install();
  std::error_code ec;
  // The kernel reports paths with links resolved, so a root given through a symbolic link would
  // match nothing unless resolved as well.
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  {
    std::lock_guard lock(full_disk::root_mutex);
    full_disk::root = (ec ? folder : canonical).string();
    while (!full_disk::root.empty() && full_disk::root.back() == '/') full_disk::root.pop_back();
    // Folder "/tmp/x" and prefix "main" give "/tmp/x/main", which covers main.db and main.db-wal;
    // the slash keeps out "/tmp/x2".
    full_disk::root += "/" + name_prefix;
  }
  full_disk::refused_writes.store(0);
  // Armed last, so a thread that sees the flag also finds the new root and the count started from
  // zero.
  full_disk::armed.store(true, std::memory_order_release);
}

FullDatabaseDisk::~FullDatabaseDisk() { full_disk::armed.store(false, std::memory_order_release); }

int FullDatabaseDisk::refused() const { return full_disk::refused_writes.load(); }

}  // namespace quorvane::testing
