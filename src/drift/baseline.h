// The file baseline: a repository's files with size, modification time and SHA-256 digest,
// stored for a project, and the set of files changed since.
//
// sha256_hex reads a regular file under the repository's real root in chunks and gives its digest
// as 64 lowercase hexadecimal characters; anything unreadable, or longer than max_bytes, gives
// none. walk_baseline_entries walks the repository (repo_files) and digests its files under the
// caps of the other repository walks: a file over kMaxDigestFileBytes, or past kMaxDigestTotalBytes
// digested in all, is recorded by size and modification time only (no digest, never opened), so a
// huge file costs no more than a small one. It touches no database and is meant to run with no lock
// held. capture_baseline walks and replaces the project's baseline in one step and answers the
// number of entries; the caller holds the lock. changed_since_baseline answers, sorted byte-wise,
// the current paths that are new or differ from the baseline: none without a baseline; every path
// with an empty one; otherwise a missing entry or another size counts as changed, an equal
// modification time as unchanged, and a new time with equal size is settled by the digest (changed
// when either digest is missing or they differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/drift_baseline.h"
#include "db/sqlite.h"
#include "drift/repo_files.h"

namespace quorvane::repo {
class RepoRoot;
}

namespace quorvane::drift::baseline {

inline constexpr std::int64_t kMaxDigestFileBytes = std::int64_t{4} << 20;
inline constexpr std::int64_t kMaxDigestTotalBytes = std::int64_t{1} << 30;

std::optional<std::string> sha256_hex(const repo::RepoRoot& repo, const std::filesystem::path& path,
                                      std::int64_t max_bytes = INT64_MAX);
std::optional<std::string> sha256_hex(const std::filesystem::path& path);

Result<std::vector<db::fs_snapshot::SnapshotEntry>> walk_baseline_entries(const std::filesystem::path& root);

// requires: main lock.
Result<std::size_t> capture_baseline(db::Connection& conn, std::string_view project_id, const std::filesystem::path& root);

std::vector<std::string> changed_since_baseline(const std::filesystem::path& root, const repo_files::FileMap& current,
                                                const std::optional<db::drift_baseline::BaselineMap>& baseline);

}  // namespace quorvane::drift::baseline
