// Pre-migration backups of the application's databases.
//
// Before a database whose schema version is older than the one about to be applied is opened,
// maybe_backup_before_migration writes a complete copy beside it, named
// "<stem>.backup-v<old version>-<unix ms>.<ext>", through SQLite's online backup. A copy is
// kept only when it passes SQLite's integrity check: copying a damaged file would otherwise
// push the last healthy copies out of the newest three that are kept. Only regular files whose
// names start with "<stem>.backup-v" count as a database's backups, apart from the -wal, -shm
// and -journal files that a reader of a copy may leave beside it (pruning a copy removes them
// too); pruning and lookup go by modification time alone. No copy is taken while the newest
// copy is of the same version, intact, and the file has not changed since it was made (same
// size, not modified after it), so a start that keeps failing during migration never pushes out
// the copy made before its first attempt. Copies are created 0600, like the databases they
// copy. Nothing here restores a copy, and nothing here stops an opening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::db {

// Copies the file aside when its version is above 0 and below `target_version`; logs the
// outcome under `name` and never fails.
void maybe_backup_before_migration(const std::filesystem::path& path, uint32_t target_version,
                                   std::string_view name);

namespace backup {

// The file's schema version (PRAGMA user_version); 0 for a missing, unreadable or non-database
// file or a negative value. Never creates or changes the file.
uint32_t read_user_version(const std::filesystem::path& path);

// Writes a verified copy of the database beside it, prunes that database's copies to the
// newest three, and returns the copy's path. A copy that fails the integrity check is deleted
// and nothing is pruned.
Result<std::filesystem::path> create_pre_migration_backup(const std::filesystem::path& path,
                                                          uint32_t current_version);

// Deletes all but the `keep` newest copies of the database. File-system failures are ignored.
void prune_old_backups(const std::filesystem::path& path, std::size_t keep);

// The newest copy of the database by modification time (the first listed among equals).
std::optional<std::filesystem::path> find_latest_backup(const std::filesystem::path& path);

// The newest copy that passes SQLite's integrity check, for naming in a corruption alert; the
// newest copy when none does (or none when there is no copy). Copies are checked newest first.
std::optional<std::filesystem::path> find_latest_healthy_backup(const std::filesystem::path& path);

// The newest copy when it was taken from the file as it is now: its name carries `version`, it
// has the file's size, it was written no earlier than the file's last modification, and it
// passes the integrity check. None otherwise.
std::optional<std::filesystem::path> latest_copy_still_current(const std::filesystem::path& path,
                                                               uint32_t version);

// Takes group and other permissions away from the database file, its -wal, -shm and -journal
// files and its copies (the owner's permissions stay). Missing files are skipped; failures are
// ignored.
void make_private(const std::filesystem::path& path);

// A path as UTF-8 text, each invalid byte sequence replaced by U+FFFD, for logs, messages and
// alerts.
std::string path_text(const std::filesystem::path& path);

}  // namespace backup
}  // namespace quorvane::db
