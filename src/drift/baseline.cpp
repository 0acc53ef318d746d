/*
 * Computes SHA-256 digests of repository files with OpenSSL and uses them to tell which files
 * differ from a stored baseline. Capturing walks the tree, digests what fits the limits and hands
 * the entries to the database; comparing looks at size and time first and opens a file only when
 * those leave doubt. Both go through open_regular and digest_fd, and nothing is remembered between
 * calls.
 */
#include "drift/baseline.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "repo/repo_root.h"

namespace quorvane::drift::baseline {

namespace {

// Owns the descriptor until the scope ends. A negative value owns nothing, so the result of a
// failed open can be wrapped before it is tested.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Lets unique_ptr free the digest context on each early return of digest_fd.
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest of what fd holds, or none when it cannot be read or holds more than max_bytes (a
// file may have grown since it was listed).
std::optional<std::string> digest_fd(int fd, std::int64_t max_bytes = INT64_MAX) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buffer;
  std::int64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; retrying keeps that from passing
      // for an unreadable file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    total += got;
    // Counts the bytes really read, not the listed size. Exactly max_bytes is accepted, one byte
    // more gives no digest.
    if (total > max_bytes) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3" then "f", so 32 bytes give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A regular file opened without blocking on a pipe; -1 when it is anything else.
int open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  // The type is asked of the open descriptor, so replacing the path after the open cannot change
  // the answer.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> sha256_hex(const repo::RepoRoot& repo, const std::filesystem::path& path,
                                      std::int64_t max_bytes) {
  FdCloser file{open_regular(path)};
  if (file.fd < 0) return std::nullopt;
  // The file the kernel opened, wherever links led: it must lie under the repository.
  char target[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
  const ssize_t length = ::readlink(proc.c_str(), target, sizeof target - 1);
  // readlink writes no terminating zero, hence the view bounded by length.
  if (length <= 0 || !repo.contains_real(std::string_view(target, static_cast<std::size_t>(length)))) return std::nullopt;
  return digest_fd(file.fd, max_bytes);
}

// Takes a regular file anywhere: no root is checked and no size limit applies.
std::optional<std::string> sha256_hex(const std::filesystem::path& path) {
  FdCloser file{open_regular(path)};
  if (file.fd < 0) return std::nullopt;
  return digest_fd(file.fd);
}

Result<std::vector<db::fs_snapshot::SnapshotEntry>> walk_baseline_entries(const std::filesystem::path& root) {
  auto walked = repo_files::walk_repository(root);
  if (!walked) return fail(walked.error());
  const repo::RepoRoot repo(root, 0);
  std::vector<db::fs_snapshot::SnapshotEntry> entries;
  entries.reserve(walked->size());
  std::int64_t digested = 0;
  for (auto& [path, entry] : *walked) {
    // The total is tested per file, so a smaller file may still fit later: with 1023 MiB digested,
    // a 2 MiB file is passed over but a following 1 MiB file is read.
    if (entry.size >= 0 && entry.size <= kMaxDigestFileBytes && digested + entry.size <= kMaxDigestTotalBytes) {
      // A failed digest leaves the entry in the list without a hash and uses up none of the total.
      entry.content_hash = sha256_hex(repo, root / path, kMaxDigestFileBytes);
      if (entry.content_hash) digested += entry.size;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::size_t> capture_baseline(db::Connection& conn, std::string_view project_id, const std::filesystem::path& root) {
  auto entries = walk_baseline_entries(root);
  if (!entries) return fail(entries.error());
  // Runs only after the whole walk succeeded, so a failed walk leaves the stored baseline as it
  // was.
  if (auto replaced = db::drift_baseline::replace_baseline(conn, project_id, *entries); !replaced) {
    return fail(replaced.error());
  }
  return entries->size();
}

std::vector<std::string> changed_since_baseline(const std::filesystem::path& root, const repo_files::FileMap& current,
                                                const std::optional<db::drift_baseline::BaselineMap>& baseline) {
  std::vector<std::string> changed;
  if (!baseline) return changed;
  std::optional<repo::RepoRoot> repo;
  // Only current paths are visited; one that exists only in the baseline is not reported.
  for (const auto& [path, entry] : current) {
    // Changed until shown otherwise, which covers new paths, other sizes and entries without a
    // stored digest whose time moved.
    bool is_changed = true;
    if (!baseline->empty()) {
      auto known = baseline->find(path);
      if (known != baseline->end() && known->second.size == entry.size) {
        if (known->second.mtime_ms == entry.mtime_ms) {
          is_changed = false;
        } else if (known->second.content_hash) {
          // Built on the first file that needs a digest and reused for the rest, so a comparison
          // settled by size and time never builds it.
          if (!repo) repo.emplace(root, 0);
          auto digest = sha256_hex(*repo, root / path, kMaxDigestFileBytes);
          is_changed = !digest || *digest != *known->second.content_hash;
        }
      }
    }
    if (is_changed) changed.push_back(path);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

}  // namespace quorvane::drift::baseline
