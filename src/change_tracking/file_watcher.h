// Turns what the kernel reports about a project's working tree into changes with the source
// "file_watch" on the change queue, after the tree has been quiet for the debounce (100 ms).
//
// The watch: inotify, one watch per folder below the root, added as folders appear (their
// contents at that moment are reported as created, so nothing made before the watch is missed);
// folders the ignore set matches, links and anything whose real path leaves the root are not
// watched. A move inside the tree is one rename event (old and new path, paired by the kernel's
// cookie); a move out of the tree is a removal, a move in a creation. Start fails with "watcher
// init failed: {}" when no inotify instance can be made and "watcher watch failed: {}" when the
// root cannot be watched; nothing keeps running then.
//
// Pending events are coalesced per path in first-seen order, so a burst (a checkout, an
// install) costs one entry per path, not per event, and the final state of each path is what
// the flush reports: a path last removed is a file_delete; otherwise a rename (with its old
// path) stays a rename, a path first created is a file_add, any other a file_modify. At most
// kMaxPendingPaths paths wait; a full set is flushed at once rather than after the quiet time,
// and while that flush is still sending the reader waits (the kernel queues meanwhile). When the
// kernel itself dropped events (its queue overflowed) the watches are renewed and on_overflow is
// called, on the watcher's thread, which must not block: the caller catches up by
// reconciliation.
//
// event_to_raw_change converts one event: creation is file_add, data or unspecified modification
// file_modify, name modification file_rename (the second path when there are two, old_file_path the
// first when it still resolves inside the root), removal file_delete (the path may be gone);
// metadata, access and other kinds give nothing, as does a path outside the root, one the ignore
// set matches, or a coding agent's own file. normalize_inner gives a path relative to the root's
// canonical form ("/" separators, invalid UTF-8 replaced), resolving links; a path that no longer
// resolves is taken as reported when missing paths are allowed.
//
// The handle's stop (or destruction) discards pending events, ends the threads and waits for
// them; a flush under way finishes its sends unless it would have to wait for room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/channel.h"
#include "change_tracking/ignore_set.h"
#include "db/raw_change.h"

namespace quorvane::change_tracking::file_watcher {

using ChangeSender = core::channel::Sender<db::RawChange>;

enum class EventKind { Create, ModifyAny, ModifyData, ModifyMetadata, ModifyName, ModifyOther, Remove, Access, Any, Other };

struct FsEvent {
  EventKind kind = EventKind::Other;
  std::vector<std::filesystem::path> paths;
  bool operator==(const FsEvent&) const = default;
};

inline constexpr std::size_t kMaxPendingPaths = 65536;

std::optional<std::string> normalize_inner(const std::filesystem::path& path, const std::filesystem::path& root,
                                           bool allow_missing);
std::optional<db::RawChange> event_to_raw_change(const FsEvent& event, const std::filesystem::path& root,
                                             const std::string& project_id, const ignore_set::IgnoreSet& ignore);

// Events waiting for the quiet time, one entry per path.
class PendingEvents {
 public:
  void add(const FsEvent& event);
  // The coalesced events, in the order their paths were first seen; the set is left empty.
  std::vector<FsEvent> take();
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  enum class Seen { Create, Modify, Remove, Rename };
  struct Entry {
    std::filesystem::path path;
    Seen first;
    Seen last;
    std::optional<std::filesystem::path> renamed_from;
  };
  std::vector<Entry> order_;
  std::unordered_map<std::string, std::size_t> index_;
};

// What the watcher has seen of a tree's shape: `watch` names one running watcher (no two share
// it), `changes` counts the files and folders it saw appear, go or move (a missed event counts
// too, and so does an edit of a `.gitignore`). Two equal stamps of a root mean no file was added,
// removed or renamed in between, as far as the watch sees, so what a walk learnt of the tree's
// paths still holds.
struct TreeStamp {
  uint64_t watch = 0;
  uint64_t changes = 0;
  bool operator==(const TreeStamp&) const = default;
};

class FileWatcherHandle {
 public:
  FileWatcherHandle() = default;
  FileWatcherHandle(FileWatcherHandle&&) noexcept = default;
  FileWatcherHandle& operator=(FileWatcherHandle&& other) noexcept;
  ~FileWatcherHandle();
  void stop();
  // The running watcher's stamp (see TreeStamp); none once stopped.
  std::optional<TreeStamp> tree_stamp() const;

  struct Control;

 private:
  friend struct FileWatcher;
  explicit FileWatcherHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

struct FileWatcher {
  FileWatcher(std::filesystem::path root, std::string project_id);

  std::filesystem::path root;
  std::string project_id;
  ignore_set::IgnoreSet ignore;
  std::chrono::milliseconds debounce{100};
  std::function<void()> on_overflow;

  Result<FileWatcherHandle> start(ChangeSender sender) const;
};

}  // namespace quorvane::change_tracking::file_watcher
