/*
 * Keeps a process-wide table from canonical path to a snapshot of the entry's metadata, and
 * answers later whether the entry at a path still matches. Recording and asking both take the
 * snapshot and work out the key before locking, so slow file system calls do not hold up other
 * threads. One mutex guards the table and the eviction queue, which change together.
 */
#include "core/own_writes.h"

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace quorvane::core::own_writes {

namespace {

// More than every file one install, digest or mirror refresh writes at a time.
constexpr std::size_t kMaxRecords = 4096;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool folder = false;
  off_t size = 0;
  timespec modified{};

  bool operator==(const Identity& other) const {
    if (device != other.device || inode != other.inode || folder != other.folder) return false;
    return folder || (size == other.size && modified.tv_sec == other.modified.tv_sec &&
                      modified.tv_nsec == other.modified.tv_nsec);
  }
};

struct Records {
  std::mutex mutex;
  std::unordered_map<std::string, Identity> by_path;
  std::deque<std::string> order;  // oldest first; may hold paths already replaced
};

Records& records() {
  static Records instance;
  return instance;
}

// The path's canonical form, or the path made absolute where it cannot be resolved.
std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::filesystem::absolute(path, ec).lexically_normal().string();
  return canonical.string();
}

// lstat does not follow a link at the end of the path, so a link, like a pipe or a missing entry,
// has no identity: it is neither recorded nor taken as own.
std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return Identity{info.st_dev, info.st_ino, true, 0, {}};
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, false, info.st_size, info.st_mtim};
}

}  // namespace

void record(const std::filesystem::path& path) {
  auto identity = identity_of(path);
  if (!identity) return;
  std::string key = key_of(path);
  Records& all = records();
  std::lock_guard lock(all.mutex);
  // The key is copied here because the queue takes it below. A path recorded again gets the new
  // identity but keeps its place in the queue, so eviction goes by first record.
  auto [entry, inserted] = all.by_path.insert_or_assign(key, *identity);
  (void)entry;
  if (inserted) all.order.push_back(std::move(key));
  // The 4097th distinct path makes the size 4097, so the front one is dropped and 4096 remain.
  while (all.by_path.size() > kMaxRecords && !all.order.empty()) {
    all.by_path.erase(all.order.front());
    all.order.pop_front();
  }
}

bool is_own(const std::filesystem::path& path) {
  auto identity = identity_of(path);
  if (!identity) return false;
  const std::string key = key_of(path);
  Records& all = records();
  std::lock_guard lock(all.mutex);
  auto found = all.by_path.find(key);
  return found != all.by_path.end() && found->second == *identity;
}

void clear() {
  Records& all = records();
  std::lock_guard lock(all.mutex);
  all.by_path.clear();
  all.order.clear();
}

}  // namespace quorvane::core::own_writes
