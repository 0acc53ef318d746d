// The topology deriver: re-derives the whole code topology of one project from its repository.
//
// A pass is three steps so that the main database lock is held only where the database is
// used: find_repo_path (a lookup), extract (walk the repository and run every extractor, no
// database at all) and write (open the run, write every node and edge in one transaction,
// reset the edges of files that no longer yield any, delete orphan nodes, close the run).
// derive_full runs the three on one connection.
//
// The walk reads source files (14 extensions, "go.mod" included) down to 16 folders below the
// real root, skipping ignored folders, agent artefacts and nested vendored repositories. It
// follows a linked folder only when its real path lies under the root and is not already on
// the current descent (device and inode), so a link to an ancestor or to "/" is never walked;
// it reads only regular files whose real path lies under the root, at most kMaxFileBytes each
// and kMaxTotalBytes in all. Unreadable and non-UTF-8 files, links leaving the root and files
// over the bounds are skipped, counted and reported in one warning each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context_engine/topology/derive_trigger.h"
#include "context_engine/topology/extractor.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"

namespace quorvane::context_engine::topology::deriver {

using topology::DeriveTrigger;
using topology::trigger_text;

inline constexpr std::size_t kMaxWalkDepth = 16;
inline constexpr std::size_t kMaxFileBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxTotalBytes = 1024u * 1024 * 1024;

struct OwnedFile {
  std::string path;
  std::string content;
};

struct WalkCounters {
  int64_t escapes = 0;
  int64_t unreadable = 0;
  int64_t oversize = 0;
  std::size_t total_bytes = 0;
};

struct TopologyDeriveResult {
  std::string run_id;
  std::vector<std::string> errors;
  int64_t nodes_upserted = 0;
  int64_t edges_upserted = 0;
  int64_t nodes_deleted = 0;
  int64_t edges_deleted = 0;
  int64_t files_processed = 0;
};

// What a walk and the extractors found, ready to be written.
struct Extraction {
  int64_t files_processed = 0;
  std::vector<std::pair<std::string, extractor::ExtractorOutput>> outputs;
  std::vector<std::string> errors;
  // (file path, extractor id) of every walked file a completed extractor accepted.
  std::vector<std::pair<std::string, std::string>> reset_candidates;
};

Result<std::vector<OwnedFile>> load_project_files_from_disk(std::string_view project_id, const std::string& repo_path);

void walk_source_files(const services::project_scanner::RepoRoot& repo, services::project_scanner::Descent& descent,
                       const std::string& dir, const services::project_scanner::IgnoreSet& ignore,
                       std::vector<OwnedFile>& out, WalkCounters& counters, std::size_t depth);

class TopologyDeriver {
 public:
  TopologyDeriver();
  explicit TopologyDeriver(std::vector<std::unique_ptr<extractor::Extractor>> extractors);

  // The stored path of the project's oldest repository connection; none without one.
  Result<std::optional<std::string>> find_repo_path(db::Connection& conn, std::string_view project_id) const;
  // Walks and extracts; without a repository path there are no files.
  Result<Extraction> extract(std::string_view project_id, const std::optional<std::string>& repo_path) const;
  // Runs the extractors over files already read.
  Extraction extract_files(const std::vector<OwnedFile>& files) const;
  Result<TopologyDeriveResult> write(db::Connection& conn, std::string_view project_id, DeriveTrigger trigger,
                                     Extraction extraction) const;

  Result<TopologyDeriveResult> derive_full(db::Connection& conn, std::string_view project_id,
                                           DeriveTrigger trigger) const;

  const std::vector<std::unique_ptr<extractor::Extractor>>& extractors() const { return extractors_; }

 private:
  std::vector<std::unique_ptr<extractor::Extractor>> extractors_;
};

}  // namespace quorvane::context_engine::topology::deriver
