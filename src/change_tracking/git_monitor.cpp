/*
 * Compares commits through libgit2 and turns the difference into changes, on request or from a
 * polling thread. check_for_changes, manual_sync and read_head open the repository afresh and read
 * HEAD; the first two then pass an older and the present id to diff_commits. libgit2 objects are
 * held by owning pointers, so an early error return frees them. GitMonitor::start repeats
 * check_for_changes, keeping the last HEAD in the thread itself, and sends the changes on. The
 * handle and the thread share a Control, whose `stopped` flag ends both the waiting and the
 * sending.
 */
#include "change_tracking/git_monitor.h"

#include <git2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "repo/repo_root.h"

namespace quorvane::change_tracking::git_monitor {

namespace {

namespace fs = std::filesystem;
using db::ChangeType;

// The function-local static makes the first call initialise libgit2 and later or concurrent calls
// skip it, so open_repo can call this each time.
void ensure_libgit2() {
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

// Must follow the failed call directly: libgit2 keeps one last error per thread, and a later call
// may replace it. The text is copied for the same reason.
std::string last_git_error() {
  const git_error* error = git_error_last();
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

template <typename T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* object) const { Free(object); }
};
using RepoPtr = std::unique_ptr<git_repository, GitFree<git_repository, git_repository_free>>;
using RefPtr = std::unique_ptr<git_reference, GitFree<git_reference, git_reference_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using DiffPtr = std::unique_ptr<git_diff, GitFree<git_diff, git_diff_free>>;

Result<RepoPtr> open_repo(const fs::path& path) {
  ensure_libgit2();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return fail_other(fmt::format("git open failed: {}", last_git_error()));
  }
  return RepoPtr(repo);
}

Result<git_oid> head_id(git_repository* repo) {
  git_reference* head = nullptr;
  // Fails on a branch without commits as well, so a freshly made repository is an error here and
  // not an empty id.
  if (git_repository_head(&head, repo) != 0) return fail_other(fmt::format("git HEAD failed: {}", last_git_error()));
  RefPtr owned(head);
  const git_oid* target = git_reference_target(head);
  if (!target) return fail_other("HEAD is not a direct reference");
  // The id lies inside the reference that `owned` frees on return, so it is answered by value.
  return *target;
}

std::string oid_text(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return std::string(text);
}

}  // namespace

std::string rel_path_string(const std::string& diff_path, const fs::path& repo_path) {
  std::string relative = diff_path;
  // realpath needs the file to exist, so a deleted file gives null and keeps the diff's path. If
  // `link` points to `real` inside the work tree, `link/a` becomes `real/a`.
  char* joined = ::realpath((repo_path / diff_path).c_str(), nullptr);
  char* root = ::realpath(repo_path.c_str(), nullptr);
  if (joined && root) {
    const std::string_view joined_text(joined);
    const std::string_view root_text(root);
    // The character after the root must be a slash: with the root /p/app, /p/app/x is below it and
    // /p/app2/x is not. The root "/" already ends in one, hence its own case and the cut of 1
    // instead of size + 1.
    const bool below = joined_text.size() > root_text.size() && joined_text.starts_with(root_text) &&
                       (root_text == "/" || joined_text[root_text.size()] == '/');
    if (below) relative = std::string(joined_text.substr(root_text == "/" ? 1 : root_text.size() + 1));
  }
  std::free(joined);
  std::free(root);
  std::string text = repo::lossy_utf8(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Result<std::vector<RawChange>> diff_commits(git_repository* repo, const fs::path& repo_path,
                                            const std::string& project_id, const git_oid& old_id,
                                            const git_oid& new_id) {
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &new_id) != 0) {
    return fail_other(fmt::format("find commit failed: {}", last_git_error()));
  }
  CommitPtr new_commit(raw_commit);
  if (git_commit_lookup(&raw_commit, repo, &old_id) != 0) {
    return fail_other(fmt::format("find old commit failed: {}", last_git_error()));
  }
  CommitPtr old_commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, new_commit.get()) != 0) {
    return fail_other(fmt::format("new commit tree failed: {}", last_git_error()));
  }
  TreePtr new_tree(raw_tree);
  if (git_commit_tree(&raw_tree, old_commit.get()) != 0) {
    return fail_other(fmt::format("old commit tree failed: {}", last_git_error()));
  }
  TreePtr old_tree(raw_tree);
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_tree(&raw_diff, repo, old_tree.get(), new_tree.get(), nullptr) != 0) {
    return fail_other(fmt::format("diff failed: {}", last_git_error()));
  }
  DiffPtr diff(raw_diff);

  const std::string commit_id = oid_text(new_id);
  // Borrowed from the commit, so it is valid only while `new_commit` lives; the name is copied,
  // and one that is not UTF-8 stays "unknown".
  const git_signature* author = git_commit_author(new_commit.get());
  std::string author_name = "unknown";
  if (author && author->name && core::utf8::is_utf8(author->name)) author_name = author->name;

  std::vector<RawChange> changes;
  const std::size_t count = git_diff_num_deltas(diff.get());
  changes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    ChangeType type;
    switch (delta->status) {
      case GIT_DELTA_ADDED:
      case GIT_DELTA_COPIED:
        type = ChangeType::FileAdd;
        break;
      case GIT_DELTA_DELETED:
        type = ChangeType::FileDelete;
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE:
        type = ChangeType::FileModify;
        break;
      case GIT_DELTA_RENAMED:
        type = ChangeType::FileRename;
        break;
      default:
        continue;
    }
    RawChange change;
    change.file_path = delta->new_file.path ? rel_path_string(delta->new_file.path, repo_path) : std::string();
    change.absolute_path = repo_path / change.file_path;
    change.source = std::string(db::source::git_commit);
    change.project_id = project_id;
    change.git_commit_hash = commit_id;
    change.git_author = author_name;
    if (type == ChangeType::FileRename && delta->old_file.path) {
      change.old_file_path = rel_path_string(delta->old_file.path, repo_path);
    }
    change.sync_batch_id = commit_id;
    change.change_type = type;
    changes.push_back(std::move(change));
  }
  return changes;
}

Result<std::string> read_head(const fs::path& repo_path) {
  auto repo = open_repo(repo_path);
  if (!repo) return fail(repo.error());
  auto head = head_id(repo->get());
  if (!head) return fail(head.error());
  return oid_text(*head);
}

Result<HeadChanges> check_for_changes(const fs::path& repo_path, const std::string& project_id,
                                      const std::optional<std::string>& last_head) {
  auto repo = open_repo(repo_path);
  if (!repo) return fail(repo.error());
  auto head = head_id(repo->get());
  if (!head) return fail(head.error());
  HeadChanges result{oid_text(*head), {}};
  // Without a last HEAD there is nothing to compare; the caller gets the head to pass in next
  // time.
  if (!last_head || *last_head == result.head) return result;
  git_oid old_id;
  if (git_oid_fromstr(&old_id, last_head->c_str()) != 0) {
    return fail_other(fmt::format("find old commit failed: {}", last_git_error()));
  }
  auto changes = diff_commits(repo->get(), repo_path, project_id, old_id, *head);
  if (!changes) return fail(changes.error());
  result.changes = std::move(*changes);
  return result;
}

Result<std::vector<RawChange>> manual_sync(const fs::path& repo_path, const std::string& project_id,
                                           const std::optional<std::string>& stored_commit) {
  auto repo = open_repo(repo_path);
  if (!repo) return fail(repo.error());
  auto head = head_id(repo->get());
  if (!head) return fail(head.error());
  git_oid old_id;
  if (stored_commit) {
    // Only a full commit id names one commit; a shorter text is not padded into another.
    if (stored_commit->size() != GIT_OID_HEXSZ) {
      return fail_other(fmt::format("invalid commit hash: expected {} hexadecimal characters, got '{}'",
                                    GIT_OID_HEXSZ, *stored_commit));
    }
    if (git_oid_fromstrn(&old_id, stored_commit->data(), stored_commit->size()) != 0) {
      return fail_other(fmt::format("invalid commit hash: {}", last_git_error()));
    }
  } else {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo->get(), &*head) != 0) {
      return fail_other(fmt::format("find HEAD commit failed: {}", last_git_error()));
    }
    CommitPtr commit(raw);
    // The very first commit has nothing before it. For a merge, parent 0 is the branch that was
    // merged into.
    if (git_commit_parentcount(commit.get()) == 0) return fail_other("HEAD has no parent commit");
    old_id = *git_commit_parent_id(commit.get(), 0);
  }
  return diff_commits(repo->get(), repo_path, project_id, old_id, *head);
}

// ---- The polling thread ----------------------------------------------------------------------

struct GitMonitorHandle::Control {
  std::mutex mutex;
  std::condition_variable wake;
  // Atomic because the polling thread hands it to send_unless with the mutex not held; it is still
  // set under the mutex for the sake of `wake`.
  std::atomic<bool> stopped{false};
  std::thread thread;
};

GitMonitorHandle& GitMonitorHandle::operator=(GitMonitorHandle&& other) noexcept {
  if (this != &other) {
    // The old thread has to be joined before its Control goes: destroying a std::thread that can
    // still be joined ends the program.
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

GitMonitorHandle::~GitMonitorHandle() { stop(); }

void GitMonitorHandle::stop() {
  if (!control_) return;
  {
    // Setting the flag under the mutex closes the gap between the thread's test of it and its
    // going to sleep; a notify in that gap would be lost and stop would wait until the next tick.
    std::lock_guard lock(control_->mutex);
    control_->stopped = true;
  }
  control_->wake.notify_all();
  // The thread uses Control through a plain pointer, so it has to be finished before the reset
  // below may free it.
  if (control_->thread.joinable() && control_->thread.get_id() != std::this_thread::get_id()) control_->thread.join();
  control_.reset();
}

GitMonitorHandle GitMonitor::start(ChangeSender sender) const {
  logging::info("git monitor started");
  auto control = std::make_shared<GitMonitorHandle::Control>();
  control->thread = std::thread([control_ptr = control.get(), repo = repo_path, project = project_id,
                                 interval = poll_interval, tx = std::move(sender)]() mutable {
    std::optional<std::string> last_head;
    auto next = std::chrono::steady_clock::now();
    while (true) {
      {
        std::unique_lock lock(control_ptr->mutex);
        // The first look comes at once, as `next` starts at now. With 5 s between ticks and a
        // first look lasting 12 s, the looks due at 5 and 10 s follow straight after it and, if
        // they are quick, the thread then sleeps until 15 s.
        control_ptr->wake.wait_until(lock, next, [&] { return control_ptr->stopped.load(); });
        if (control_ptr->stopped) return;
      }
      // Ticks are not skipped: a look that ran long is followed by the next at once.
      next += interval;
      auto look = check_for_changes(repo, project, last_head);
      if (!look) {
        logging::warn("git poll error", {{"error", look.error().display()}});
        // `last_head` is unchanged, so the next tick compares from the same commit and nothing in
        // between is passed over.
        continue;
      }
      last_head = look->head;
      if (look->changes.empty()) continue;
      logging::info("new commits detected", {{"count", look->changes.size()}});
      for (auto& change : look->changes) {
        const auto sent = core::channel::send_unless(tx, std::move(change), control_ptr->stopped);
        if (sent == core::channel::SendStatus::Closed) return;
        if (sent == core::channel::SendStatus::Full) return;  // stopped while the queue stayed full
      }
    }
  });
  return GitMonitorHandle(std::move(control));
}

}  // namespace quorvane::change_tracking::git_monitor
