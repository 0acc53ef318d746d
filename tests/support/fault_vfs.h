// A file system for SQLite that fails the Nth write of an operation, for the fault loops.
//
// FaultVfs registers a shim over the default file system ("unix") as the default for as long as
// it lives, so every connection opened meanwhile (the application's own included) goes through
// it; the default comes back when it goes. The shim passes everything through until it is armed
// with a number N: from then on it counts, on the arming thread only (so a checkpointer or a
// watcher beside the operation cannot shift the count), every xWrite, xSync and xTruncate of any
// file (database, rollback journal, write-ahead log) and answers the Nth with an I/O error
// (SQLITE_IOERR_WRITE, _FSYNC, _TRUNCATE) instead of doing it. Transient: only that one call
// fails, the ones after it succeed, as after a passing fault. Persistent: every one from the Nth
// on fails (SQLITE_FULL for a write, as on a full disk). fired() says whether the Nth was
// reached.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "support/fault_loop.h"

namespace quorvane::testing {

class FaultVfs : public FaultLayer {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  enum class Mode { Transient, Persistent };
  void arm(int nth, Mode mode = Mode::Transient);
  void disarm() override;
  bool fired() const override;
  // Counted on the arming thread since arm.
  int writes() const;
};

// Every row of every table of the database at `file` except those named in `except`, in one
// text, read through a connection of its own (what another reader, or the next start, sees);
// each table's rows in sorted order, after the schema and its version. Tables whose names start
// with "sqlite_" are left out. With `mask`, each row is masked (masked()) before the rows are
// sorted: the digest to compare with another run's.
std::string database_digest(const std::string& file, const std::vector<std::string>& except = {}, bool mask = false);

// The masked digest: what two runs of the same operation from the same state have in common.
// The version counters are left out too: each write of a project draws random ones.
inline std::string masked_digest(const std::string& file, std::vector<std::string> except = {}) {
  except.insert(except.end(), {"project_backfill_stamp", "context_graph_version", "file_mapping_version"});
  return database_digest(file, except, true);
}

// Copies a closed database file with its log and journal files, if any, to `to`.
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

// "ok" when PRAGMA integrity_check passes on the database at `file`, else its first message.
std::string integrity(const std::string& file);

}  // namespace quorvane::testing
