// A full disk under one folder, for SQLite's files: while a FullDatabaseDisk lives, every write
// SQLite makes to a file under the folder (or only to those whose path below it starts with
// `name_prefix`: one database with its log and journal) fails as the system fails it on a full
// disk (ENOSPC), on every thread, the application's own connections and checkpoints included;
// writes elsewhere and reads go on. SQLite reports such a write as SQLITE_FULL ("database or disk is full"),
// whatever it was writing: a page, the write-ahead log, its index or a rollback journal.
//
// It goes through SQLite's own seam for its system calls (the "unix" file system's
// xSetSystemCall), as SQLite's own tests make a disk full: the writes reach the C library's
// write, pwrite and pwrite64 through it, and fallocate too. The stand-ins are put in once and
// stay; each passes every call on while no FullDatabaseDisk lives. One at a time.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

class FullDatabaseDisk {
 public:
  explicit FullDatabaseDisk(const std::filesystem::path& folder, std::string name_prefix = {});
  ~FullDatabaseDisk();
  FullDatabaseDisk(const FullDatabaseDisk&) = delete;
  FullDatabaseDisk& operator=(const FullDatabaseDisk&) = delete;

  // How many writes were refused since it was made.
  int refused() const;
};

}  // namespace quorvane::testing
