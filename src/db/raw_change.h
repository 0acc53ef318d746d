// One observed change to a file of a watched project, whatever saw it: the file watcher, the
// git monitor or a comparison of file-state snapshots. Every later step of change tracking
// (classification, the stored change event, the cursors, derive requests) works on it.
//
// change_type_text gives the stored text of a change type ("file_add", "file_modify",
// "file_delete", "file_rename"). The three sources are "file_watch" (the file watcher),
// "git_commit" (the git monitor and the git side of sync and reconciliation) and "manual_sync"
// (snapshot comparison). The record has no JSON or database form of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {

enum class ChangeType : uint8_t { FileAdd = 0, FileModify = 1, FileDelete = 2, FileRename = 3 };

inline constexpr std::array<std::string_view, 4> kChangeTypeTexts = {"file_add", "file_modify", "file_delete",
                                                                    "file_rename"};

inline std::string_view change_type_text(ChangeType type) { return kChangeTypeTexts[static_cast<std::size_t>(type)]; }

namespace source {
inline constexpr std::string_view file_watch = "file_watch";
inline constexpr std::string_view git_commit = "git_commit";
inline constexpr std::string_view manual_sync = "manual_sync";
}  // namespace source

struct RawChange {
  // The event's path as reported (file watcher), or the root joined with file_path.
  std::filesystem::path absolute_path;
  // Relative to the project root, "/" between components; a rename's new path.
  std::string file_path;
  std::string source;
  std::string project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> git_commit_hash;
  std::optional<std::string> git_author;
  std::optional<std::string> diff_summary;
  std::optional<std::string> diff_stat;
  std::optional<std::string> old_file_path;
  std::optional<std::string> sync_batch_id;
  ChangeType change_type = ChangeType::FileModify;

  bool operator==(const RawChange&) const = default;
};

}  // namespace quorvane::db
