// Notices commits in a project's repository and computes the files two commits differ in.
//
// check_for_changes opens the repository at the path exactly (no search of parent folders),
// reads the commit HEAD points at and, when a last seen HEAD is given and differs, diffs the two
// commits' trees; it answers the current HEAD with the changes (none on a first look).
// diff_commits diffs two trees with the default options (no rename detection: a move is a delete
// and an add); each entry becomes a change with the source "git_commit", the newer commit's id as
// git_commit_hash and sync_batch_id and its author (or "unknown"): added and copied are file_add,
// deleted file_delete, modified and type-changed file_modify, renamed file_rename; other
// statuses are skipped. Paths are relative to the repository (rel_path_string: through links
// when the file resolves inside the work tree, else the diff's own path). manual_sync diffs a
// stored commit (or HEAD's first parent) against HEAD. Errors are Other, texts: "git open
// failed: {}", "git HEAD failed: {}", "HEAD is not a direct reference", "find commit failed: {}",
// "find old commit failed: {}", "new commit tree failed: {}", "old commit tree failed: {}",
// "diff failed: {}", "invalid commit hash: {}", "find HEAD commit failed: {}", "HEAD has no
// parent commit".
// GitMonitor::start polls on a thread of its own; stopping the handle waits for it.
// How it does this, and why: NOTES.md beside this file ("Git monitor").
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/channel.h"
#include "db/raw_change.h"

struct git_repository;
struct git_oid;

namespace quorvane::change_tracking::git_monitor {

using db::RawChange;
using ChangeSender = core::channel::Sender<RawChange>;

struct HeadChanges {
  std::string head;
  std::vector<RawChange> changes;
};

Result<HeadChanges> check_for_changes(const std::filesystem::path& repo_path, const std::string& project_id,
                                      const std::optional<std::string>& last_head);
Result<std::vector<RawChange>> diff_commits(git_repository* repo, const std::filesystem::path& repo_path,
                                            const std::string& project_id, const git_oid& old_id,
                                            const git_oid& new_id);
Result<std::vector<RawChange>> manual_sync(const std::filesystem::path& repo_path, const std::string& project_id,
                                           const std::optional<std::string>& stored_commit);
std::string rel_path_string(const std::string& diff_path, const std::filesystem::path& repo_path);

// The commit HEAD points at, as 40 lowercase hexadecimal characters.
Result<std::string> read_head(const std::filesystem::path& repo_path);

class GitMonitorHandle {
 public:
  GitMonitorHandle() = default;
  GitMonitorHandle(GitMonitorHandle&&) noexcept = default;
  GitMonitorHandle& operator=(GitMonitorHandle&& other) noexcept;
  ~GitMonitorHandle();
  void stop();

 private:
  friend struct GitMonitor;
  struct Control;
  explicit GitMonitorHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

struct GitMonitor {
  std::filesystem::path repo_path;
  std::string project_id;
  std::chrono::milliseconds poll_interval{5000};

  GitMonitorHandle start(ChangeSender sender) const;
};

}  // namespace quorvane::change_tracking::git_monitor
