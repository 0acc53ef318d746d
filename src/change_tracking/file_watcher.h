// Turns what the kernel reports about a project's working tree into changes with the source
// "file_watch" on the change queue, after the tree has been quiet for the debounce (100 ms).
//
// Start fails with "watcher init failed: {}" when no inotify instance can be made and "watcher
// watch failed: {}" when the root cannot be watched. event_to_raw_change converts one kernel
// event (nothing for metadata, paths outside the root, ignored paths or an agent's own files);
// normalize_inner gives a path relative to the root. Stopping the handle discards pending events
// and waits for its threads.
// How it does this, and why: NOTES.md beside this file ("File watcher").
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
