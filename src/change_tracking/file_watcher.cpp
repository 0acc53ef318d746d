/*
 * Watches a project tree through inotify and turns what happens there into RawChange values on a
 * channel. A reader thread translates kernel events into FsEvents and adds them to PendingEvents,
 * which merges them by path; a flusher thread waits for a quiet period, takes the batch, converts
 * it and sends it. The two threads meet at one mutex and two condition variables in Control.
 * FileWatcher::start sets up the watches before either thread runs, and stopping the handle wakes
 * and joins both.
 */
#include "change_tracking/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"

namespace quorvane::change_tracking::file_watcher {

namespace {

namespace fs = std::filesystem;
using repo::DirEntry;
using repo::RepoRoot;

// An inotify watch covers one folder and not its subfolders, so each folder gets its own watch
// with this mask. IN_ONLYDIR refuses anything but a folder, and IN_DONT_FOLLOW refuses to go
// through a link.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long a move's first half waits for its second before it counts as a move out of the tree.
constexpr int kMovePairingMs = 10;

// Resolves links in every component, so the path must exist. Given a null buffer, realpath
// allocates the result with malloc, which is why it is released with free.
std::optional<std::string> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

// The part of `path` below `root` (component-wise), or none.
std::optional<std::string> strip_root(std::string_view path, std::string_view root) {
  // The root "/" already ends in the separator that the check further down expects after the root,
  // so it needs its own branch: /etc/x gives etc/x.
  if (root == "/") return path.starts_with('/') ? std::optional<std::string>(std::string(path.substr(1))) : std::nullopt;
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  // Without this check /work/app2/x would count as lying below /work/app. The index is in range
  // because equal lengths returned above.
  if (path[root.size()] != '/') return std::nullopt;
  return std::string(path.substr(root.size() + 1));
}

std::string as_relative_text(std::string_view remainder) {
  std::string text = repo::lossy_utf8(remainder);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool debug_enabled() { return logging::level_enabled(logging::Level::Debug); }

}  // namespace

// ---- Conversion ------------------------------------------------------------------------------

std::optional<std::string> normalize_inner(const fs::path& path, const fs::path& root, bool allow_missing) {
  auto canonical_root = real_path(root);
  if (!canonical_root) return std::nullopt;
  // For an existing path both sides are fully resolved, so a link inside the tree that leads out
  // of it gives none, and a root reached through a link still matches.
  if (auto resolved = real_path(path)) {
    auto below = strip_root(*resolved, *canonical_root);
    if (!below) return std::nullopt;
    return as_relative_text(*below);
  }
  if (!allow_missing) return std::nullopt;
  // A deleted path can no longer be resolved, so its text is compared instead, first with the
  // resolved root and then with the root as it was given, since events carry paths built from the
  // latter.
  const std::string reported = path.lexically_normal().native();
  if (auto below = strip_root(reported, *canonical_root)) return as_relative_text(*below);
  const std::string given = root.lexically_normal().native();
  std::string_view given_view = given;
  // Normalizing keeps a trailing slash, and strip_root looks for the separator after the root, so
  // /work/app/ has to become /work/app. A lone "/" is left alone.
  if (given_view.size() > 1 && given_view.ends_with('/')) given_view.remove_suffix(1);
  if (auto below = strip_root(reported, given_view)) return as_relative_text(*below);
  return std::nullopt;
}

std::optional<db::RawChange> event_to_raw_change(const FsEvent& event, const fs::path& root, const std::string& project_id,
                                             const ignore_set::IgnoreSet& ignore) {
  if (event.paths.empty()) return std::nullopt;
  db::ChangeType type;
  const fs::path* chosen = &event.paths.front();
  bool allow_missing = false;
  switch (event.kind) {
    case EventKind::Create:
      type = db::ChangeType::FileAdd;
      break;
    case EventKind::ModifyAny:
    case EventKind::ModifyData:
      type = db::ChangeType::FileModify;
      break;
    case EventKind::ModifyName:
      type = db::ChangeType::FileRename;
      // With two paths the first is the old name and the second the new one; the change is filed
      // under the new name.
      if (event.paths.size() >= 2) chosen = &event.paths[1];
      break;
    case EventKind::Remove:
      type = db::ChangeType::FileDelete;
      // Only a removal may name a path that is gone. A create or modify whose file has disappeared
      // by the time of the flush resolves to nothing and is dropped.
      allow_missing = true;
      break;
    default:
      return std::nullopt;
  }
  auto relative = normalize_inner(*chosen, root, allow_missing);
  if (!relative) {
    if (debug_enabled()) logging::debug("skipping file outside project root", {{"file_path", chosen->string()}});
    return std::nullopt;
  }
  std::optional<std::string> old_path;
  if (type == db::ChangeType::FileRename) old_path = normalize_inner(event.paths.front(), root, false);
  if (ignore.is_match(*relative)) return std::nullopt;
  if (repo::is_agent_artifact(*relative)) {
    if (debug_enabled()) logging::debug("skipping agent-artifact change event", {{"file_path", *relative}});
    return std::nullopt;
  }
  if (debug_enabled()) logging::debug("file change detected", {{"file_path", *relative}});
  db::RawChange change;
  change.absolute_path = *chosen;
  change.file_path = std::move(*relative);
  change.source = std::string(db::source::file_watch);
  change.project_id = project_id;
  change.old_file_path = std::move(old_path);
  change.change_type = type;
  return change;
}

// ---- Coalescing ------------------------------------------------------------------------------

void PendingEvents::add(const FsEvent& event) {
  if (event.paths.empty()) return;
  Seen seen;
  const fs::path* path = &event.paths.front();
  std::optional<fs::path> from;
  switch (event.kind) {
    case EventKind::Create:
      seen = Seen::Create;
      break;
    case EventKind::ModifyAny:
    case EventKind::ModifyData:
      seen = Seen::Modify;
      break;
    case EventKind::ModifyName:
      seen = Seen::Rename;
      if (event.paths.size() >= 2) {
        path = &event.paths[1];
        from = event.paths.front();
      }
      break;
    case EventKind::Remove:
      seen = Seen::Remove;
      break;
    default:
      return;  // kinds that never make a change need no room
  }
  // index_ maps a path to its position in order_, which keeps the paths in order of first arrival.
  // Positions stay valid because order_ only grows until take clears both.
  auto [found, inserted] = index_.try_emplace(path->native(), order_.size());
  if (inserted) {
    order_.push_back(Entry{*path, seen, seen, std::move(from)});
    return;
  }
  Entry& entry = order_[found->second];
  // Only the first and the last kind seen are kept; take decides from these two, so repeated
  // writes to a file cost no extra room.
  entry.last = seen;
  if (seen == Seen::Rename && !entry.renamed_from) entry.renamed_from = std::move(from);
}

std::vector<FsEvent> PendingEvents::take() {
  std::vector<FsEvent> events;
  events.reserve(order_.size());
  for (auto& entry : order_) {
    // The last event decides when it is a removal: a file created and then deleted within one
    // batch is reported as removed.
    if (entry.last == Seen::Remove) {
      events.push_back({EventKind::Remove, {std::move(entry.path)}});
    } else if (entry.first == Seen::Rename || entry.renamed_from) {
      // A rename recorded for the path outranks a create or modify, so writing a temporary file
      // and renaming it over the target gives one ModifyName for the target.
      if (entry.renamed_from) {
        events.push_back({EventKind::ModifyName, {std::move(*entry.renamed_from), std::move(entry.path)}});
      } else {
        events.push_back({EventKind::ModifyName, {std::move(entry.path)}});
      }
    } else if (entry.first == Seen::Create) {
      events.push_back({EventKind::Create, {std::move(entry.path)}});
    } else {
      // Covers more than plain writes: a path first removed and then created again has Remove as
      // first and Create as last, and is reported as modified because it existed before the batch
      // and exists after it.
      events.push_back({EventKind::ModifyData, {std::move(entry.path)}});
    }
  }
  order_.clear();
  index_.clear();
  return events;
}

// ---- The running watcher -----------------------------------------------------------------------

static uint64_t next_watch_id() {
  // Ids start at 1 and are unique within the process, so stamps from two watchers differ even when
  // their change counts agree.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The state shared by the reader, the flusher and the owning handle. The threads reach it through
// a raw pointer, so it has to outlive both. The mutex guards pending and last_event; stopped and
// shape_changes are atomic because they are also read without it.
struct FileWatcherHandle::Control {
  // Fixed at start.
  fs::path root;
  std::string project_id;
  ignore_set::IgnoreSet ignore;
  std::chrono::milliseconds debounce{100};
  std::function<void()> on_overflow;
  ChangeSender sender;
  int inotify_fd = -1;
  int wake_fd = -1;

  std::atomic<bool> stopped{false};
  const uint64_t watch_id = next_watch_id();
  // Added, removed or renamed paths (and `.gitignore` edits) seen so far, counted as they arrive,
  // before the quiet time.
  std::atomic<uint64_t> shape_changes{0};
  std::mutex mutex;
  std::condition_variable changed;  // pending grew, or stopped
  std::condition_variable room;     // pending was taken, or stopped
  PendingEvents pending;
  // Time of the latest event added, from which the flusher measures the quiet period.
  std::chrono::steady_clock::time_point last_event;

  std::thread reader;
  std::thread flusher;

  // Reader-thread state: the watched folders by descriptor and by path.
  std::unordered_map<int, std::string> dir_of;
  std::unordered_map<std::string, int> wd_of;
  bool warned_limit = false;

  ~Control() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void push(FsEvent event) {
    // A changed `.gitignore` changes which paths a walk lists, as a path added or gone does.
    if (event.kind != EventKind::ModifyData ||
        (!event.paths.empty() && event.paths.front().filename() == ".gitignore")) {
      shape_changes.fetch_add(1, std::memory_order_release);
    }
    std::unique_lock lock(mutex);
    // Blocks the reader while the batch is full, so memory stays bounded; further events wait in
    // the kernel queue, and if that overflows, the reader learns of it and calls overflowed.
    room.wait(lock, [&] { return stopped.load() || pending.size() < kMaxPendingPaths; });
    if (stopped) return;
    pending.add(event);
    last_event = std::chrono::steady_clock::now();
    // Unlocked before notifying, so the woken flusher does not run straight into a held mutex.
    lock.unlock();
    changed.notify_one();
  }

  // Adds a watch on one folder; false when the kernel refused it.
  // The root may itself be reached through a link; the folders below never are.
  bool add_watch(const std::string& dir, std::string* error = nullptr, bool follow = false) {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), follow ? kWatchMask & ~IN_DONT_FOLLOW : kWatchMask);
    if (wd < 0) {
      // Saved at once, because the calls below may overwrite errno.
      const int code = errno;
      if (error) *error = std::strerror(code);
      // ENOSPC is how inotify reports that the user's watch limit is reached. It would recur for
      // each further folder of a large tree, so it is logged once.
      if (code == ENOSPC && !warned_limit) {
        warned_limit = true;
        logging::warn("inotify watch limit reached; some folders are not watched",
                      {{"path", dir}, {"error", std::strerror(code)}});
      }
      return false;
    }
    // The same folder reached twice (a bind mount) keeps its first path.
    if (dir_of.try_emplace(wd, dir).second) wd_of[dir] = wd;
    return true;
  }

  // Watches the folders below `dir` (already watched itself); with `report`, everything found
  // there is reported as created, since it may have appeared before the watch.
  void watch_below(const RepoRoot& repo, repo::Descent& descent, const std::string& dir, bool report) {
    for (const DirEntry& entry : repo.read_dir_entries(dir, true)) {
      // Skipping an ignored folder here prunes everything below it, which also saves its watches.
      if (entry.link || ignore.is_match(entry.relative)) continue;
      if (entry.is_dir()) {
        auto step = descent.enter(entry);
        if (!step) continue;
        if (report) push({EventKind::Create, {fs::path(entry.path)}});
        // The watch is placed before the folder is listed by the recursive call. A file created in
        // between is then seen by the listing, by the watch or by both, and PendingEvents merges
        // the double report.
        if (!add_watch(entry.path)) continue;
        watch_below(repo, descent, entry.path, report);
      } else if (report && entry.is_file()) {
        push({EventKind::Create, {fs::path(entry.path)}});
      }
    }
  }

  void watch_new_folder(const std::string& dir) {
    const RepoRoot repo(root, 0);
    auto relative = repo::to_relative(root, fs::path(dir));
    // The folder may be gone again by the time its event is read, hence the check on disk.
    if (ignore.is_match(relative) || !repo.is_dir(dir)) return;
    if (!add_watch(dir)) return;
    repo::Descent descent(repo);
    auto step = descent.enter(dir);
    // Reporting is on because of cases such as creating a/b in one go: if b exists before a is
    // watched, the kernel sends no event for b and only this walk finds it.
    watch_below(repo, descent, dir, true);
  }

  void forget_below(const std::string& dir) {
    // The slash keeps a sibling apart: forgetting src must not drop src2.
    const std::string prefix = dir + "/";
    for (auto it = wd_of.begin(); it != wd_of.end();) {
      if (it->first == dir || it->first.starts_with(prefix)) {
        ::inotify_rm_watch(inotify_fd, it->second);
        // Removing a watch makes the kernel queue an IN_IGNORED for it. Its entry is already gone
        // from both maps by then, so the reader passes over that event.
        dir_of.erase(it->second);
        it = wd_of.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watch belongs to the folder itself and not to its name, so the descriptors survive a rename
  // and only the recorded paths change. Without this, later events below the folder would be
  // reported under the old path.
  void rename_below(const std::string& from, const std::string& to) {
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = wd_of.begin(); it != wd_of.end();) {
      if (it->first == from || it->first.starts_with(prefix)) {
        // Moving /r/a to /r/b turns /r/a/x into /r/b plus /x.
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = wd_of.erase(it);
      } else {
        ++it;
      }
    }
    // Added back only after the loop, since inserting into an unordered_map while iterating over
    // it can rehash and invalidate the iterator.
    for (auto& [path, wd] : moved) {
      dir_of[wd] = path;
      wd_of[path] = wd;
    }
  }

  void overflowed() {
    logging::warn("file watcher missed events (kernel queue overflow); catching up", {{"root", root.string()}});
    const RepoRoot repo(root, 0);
    repo::Descent descent(repo);
    // Gives watches to folders whose creation was among the lost events. Folders already watched
    // return their existing descriptor and keep their entry. Nothing is reported from here;
    // on_overflow is called for that, on the reader thread and without the mutex.
    watch_below(repo, descent, root.native(), false);
    shape_changes.fetch_add(1, std::memory_order_release);
    if (on_overflow) on_overflow();
  }

  // The first half of a move, held until its second half arrives. The kernel gives both halves the
  // same cookie.
  struct MoveFrom {
    std::string path;
    uint32_t cookie = 0;
    bool dir = false;
  };

  void moved_out(const MoveFrom& from) {
    // A folder moved out of the tree still exists, so its watches would go on delivering events
    // under paths that no longer apply.
    if (from.dir) forget_below(from.path);
    push({EventKind::Remove, {fs::path(from.path)}});
  }

  void read_loop() {
    // Events are read in place from this buffer, so it must be aligned for inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    std::optional<MoveFrom> move_from;
    while (!stopped) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // Waits without limit unless half a move is held. The timeout then marks that the second
      // half did not come, and the move counts as a removal.
      const int ready = ::poll(fds, 2, move_from ? kMovePairingMs : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || stopped || (fds[1].revents & POLLIN)) break;
      if (ready == 0) {
        if (move_from) moved_out(*move_from);
        move_from.reset();
        continue;
      }
      const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
      if (length <= 0) {
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Records vary in length: a 16-byte header followed by len bytes of padded name. The
        // offset is advanced first, so that each continue below moves on to the next record.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // This event belongs to no watch, so it has to be handled before the lookup by descriptor.
        if (event->mask & IN_Q_OVERFLOW) {
          if (move_from) moved_out(*move_from);
          move_from.reset();
          overflowed();
          continue;
        }
        if (event->mask & IN_IGNORED) {
          if (auto it = dir_of.find(event->wd); it != dir_of.end()) {
            // The path is taken from the dir_of entry, so that entry must be erased last.
            wd_of.erase(it->second);
            dir_of.erase(it);
          }
          continue;
        }
        auto dir = dir_of.find(event->wd);
        // Events queued before their watch was dropped can still arrive afterwards; their
        // descriptor has no path any more.
        if (dir == dir_of.end()) continue;
        std::string path = dir->second;
        if (event->len > 0) {
          path += '/';
          path += event->name;
        }
        const bool is_dir = event->mask & IN_ISDIR;
        // Any other event ends the wait for the second half. The held removal is pushed before the
        // event at hand, which keeps the order in which things happened.
        if (move_from && !((event->mask & IN_MOVED_TO) && event->cookie == move_from->cookie)) {
          moved_out(*move_from);
          move_from.reset();
        }
        if (event->mask & IN_MOVED_FROM) {
          move_from = MoveFrom{std::move(path), event->cookie, is_dir};
        } else if (event->mask & IN_MOVED_TO) {
          if (move_from) {
            if (move_from->dir) rename_below(move_from->path, path);
            push({EventKind::ModifyName, {fs::path(move_from->path), fs::path(path)}});
            move_from.reset();
          } else {
            // A second half without a first came from outside the watched folders, so it counts as
            // a creation, and a moved-in folder is walked for its contents.
            push({EventKind::Create, {fs::path(path)}});
            if (is_dir) watch_new_folder(path);
          }
        } else if (event->mask & IN_CREATE) {
          push({EventKind::Create, {fs::path(path)}});
          if (is_dir) watch_new_folder(path);
        } else if (event->mask & IN_MODIFY) {
          push({EventKind::ModifyData, {fs::path(path)}});
        } else if (event->mask & IN_DELETE) {
          push({EventKind::Remove, {fs::path(path)}});
        }
      }
    }
  }

  // Sends one flush; false when the change queue has closed.
  bool dispatch_batch(std::vector<FsEvent> events) {
    // Runs on the flusher without the mutex, so a slow receiver does not stop the reader from
    // adding events. Everything read here is fixed at start, apart from the atomic stopped.
    for (const auto& event : events) {
      auto change = event_to_raw_change(event, root, project_id, ignore);
      if (!change) continue;
      const auto sent = core::channel::send_unless(sender, std::move(*change), stopped);
      if (sent == core::channel::SendStatus::Closed) return false;
      if (sent == core::channel::SendStatus::Full) return true;  // stopped while the queue stayed full
    }
    return true;
  }

  void run_watch_loop() {
    std::unique_lock lock(mutex);
    while (true) {
      if (stopped) return;
      if (pending.empty()) {
        changed.wait(lock, [&] { return stopped.load() || !pending.empty(); });
        continue;
      }
      const auto due = last_event + debounce;
      // Each new event pushes the due time back: with a 100 ms debounce, events at 0 and 60 ms are
      // flushed at 160 ms. A full batch is flushed at once, because the reader is blocked until
      // there is room.
      if (pending.size() < kMaxPendingPaths && std::chrono::steady_clock::now() < due) {
        changed.wait_until(lock, due);
        // Waking proves nothing, as it may be a new event, a stop or a spurious wakeup, so the
        // loop starts over and checks everything again.
        continue;
      }
      // Taken under the lock and sent after releasing it, so the reader can fill the next batch
      // meanwhile.
      auto batch = pending.take();
      lock.unlock();
      room.notify_all();
      const bool open = dispatch_batch(std::move(batch));
      lock.lock();
      if (!open) {
        // With the receiver gone, a reader blocked in push is released and discards its event.
        stopped = true;
        room.notify_all();
        return;
      }
    }
  }

  void stop() {
    {
      // Setting the flag under the mutex keeps a thread from checking it, finding it false and
      // then going to sleep just after the notification has passed.
      std::lock_guard lock(mutex);
      stopped = true;
    }
    // An eventfd takes an 8-byte count. Nobody reads it back, so the descriptor stays readable and
    // the reader's poll returns even if it starts after this write.
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    changed.notify_all();
    room.notify_all();
    for (auto* thread : {&reader, &flusher}) {
      // A thread that was never started is not joinable and is skipped, as when start fails to
      // create the second one.
      if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    }
  }
};

FileWatcherHandle& FileWatcherHandle::operator=(FileWatcherHandle&& other) noexcept {
  if (this != &other) {
    // The watcher held so far is stopped and joined before its state is replaced; the self check
    // keeps a handle from stopping itself.
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

FileWatcherHandle::~FileWatcherHandle() { stop(); }

std::optional<TreeStamp> FileWatcherHandle::tree_stamp() const {
  if (!control_ || control_->stopped) return std::nullopt;
  // The acquire load pairs with the release increments made by the reader.
  return TreeStamp{control_->watch_id, control_->shape_changes.load(std::memory_order_acquire)};
}

void FileWatcherHandle::stop() {
  if (!control_) return;
  control_->stop();
  // Clearing the pointer makes a second stop, such as the one from the destructor, do nothing.
  control_.reset();
}

// root_in has been moved from by the time the ignore rules are built, so they are built from the
// member root, which must be initialized before ignore.
FileWatcher::FileWatcher(fs::path root_in, std::string project_id_in)
    : root(std::move(root_in)), project_id(std::move(project_id_in)), ignore(ignore_set::build_ignore_set(root)) {}

// Every failure return drops the Control, whose destructor closes whichever descriptors were
// already opened.
Result<FileWatcherHandle> FileWatcher::start(ChangeSender sender) const {
  auto control = std::make_shared<FileWatcherHandle::Control>();
  control->root = root;
  control->project_id = project_id;
  control->ignore = ignore;
  control->debounce = debounce;
  control->on_overflow = on_overflow;
  control->sender = std::move(sender);

  control->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (control->inotify_fd < 0) return fail_other(fmt::format("watcher init failed: {}", std::strerror(errno)));
  control->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->wake_fd < 0) return fail_other(fmt::format("watcher init failed: {}", std::strerror(errno)));

  // The root itself must be watchable; the folders below are watched as far as they allow.
  const RepoRoot repo(root, 0);
  std::string error;
  if (repo.real_path().empty()) {
    return fail_other(fmt::format("watcher watch failed: {}", std::strerror(ENOENT)));
  }
  if (!control->add_watch(root.native(), &error, /*follow=*/true)) return fail_other(fmt::format("watcher watch failed: {}", error));
  {
    repo::Descent descent(repo);
    // Reporting is off because files present at start are not changes, and because no flusher is
    // running yet that could make room for a blocked push.
    control->watch_below(repo, descent, root.native(), false);
  }
  logging::info("file watcher started", {{"root_path", root.string()}});

  try {
    // Started last: the fields are complete, and from here on the watch maps belong to the reader
    // alone. Events that arrived during the walk are waiting in the kernel queue.
    control->reader = std::thread([raw = control.get()] { raw->read_loop(); });
    control->flusher = std::thread([raw = control.get()] { raw->run_watch_loop(); });
  } catch (const std::system_error&) {
    // If the second thread could not be created, the first is already running and must be joined,
    // since destroying a joinable std::thread terminates the process.
    control->stop();
    return fail_other("failed to spawn thread");
  }
  return FileWatcherHandle(std::move(control));
}

}  // namespace quorvane::change_tracking::file_watcher
