// The topology deriver: re-derives the whole code topology of one project from its repository.
//
// A pass is find_repo_path, extract (no database) and write: write in one transaction on the
// caller's connection, write_in_steps in bounded holds of the lock taken through with_db (a pass
// cut short leaves complete rows and an open run); derive_full runs the three on one connection.
// The walk reads only regular source files whose real path lies under the root, within
// kMaxFileBytes each and kMaxTotalBytes in all; what it skips is counted and warned once.
// How it does this, and why: NOTES.md beside this file ("Topology deriver").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context_engine/topology/derive_trigger.h"
#include "context_engine/topology/extractor.h"
#include "core/error.h"
#include "core/thread_clock.h"
#include "db/sqlite.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"

namespace quorvane::db::topology {
class WalCheckpointer;
}

namespace quorvane::context_engine::topology::deriver {

using topology::DeriveTrigger;
using topology::trigger_text;

inline constexpr std::size_t kMaxWalkDepth = 16;
inline constexpr std::size_t kMaxFileBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxTotalBytes = 1024u * 1024 * 1024;
// The threads the extractors of one pass run on (the calling one included).
inline constexpr std::size_t kExtractThreads = 3;
// A write step of write_in_steps ends after this many rows or once this time has passed.
inline constexpr std::size_t kWriteStepRows = 5000;
inline constexpr std::chrono::milliseconds kWriteStepTime{10};
// After a step write_in_steps leaves the lock free while some thread waits for it, for as long
// as the step held it (at least this long) before it asks again: a mutex does not queue its
// waiters, and a pass that asks again at once would take it back before a request woken by the
// release could. A shorter pause than the step is not enough under steady requests: a busy
// server's queue of readers may not drain in it, and a reader that loses the race to the pass
// several times waits several steps. With nobody waiting the next step follows at once; with no
// way to tell, the pass pauses this long.
inline constexpr std::chrono::milliseconds kStepPause{2};

// Lends the main database connection to `use` while holding its lock.
using WithDb = std::function<void(const std::function<void(db::Connection&)>& use)>;
// Tells, with the lock free, whether another thread is waiting for it. None: assume one is.
using LockWanted = std::function<bool()>;

// Runs, when installed, after each committed step of write_in_steps but the last (with the
// number of steps committed so far), while the lock is free: a seam that lets tests hold a
// pass between its steps. Answers the gate it replaces.
using StepGate = std::function<void(std::string_view project_id, std::size_t steps_committed)>;
StepGate install_step_gate(StepGate gate);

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
  // What the pass leaves stored: its distinct edges and the distinct nodes they join.
  int64_t nodes_upserted = 0;
  int64_t edges_upserted = 0;
  int64_t nodes_deleted = 0;
  int64_t edges_deleted = 0;
  int64_t files_processed = 0;
  // The holds of the database lock a stepwise write took (reading the stored rows, then the
  // write steps), each timed from inside the hold: what the longest one's wall time has beyond
  // its processor time and its wait for a processor was a wait for something else.
  LockHolds holds;
};

// What a walk and the extractors found, ready to be written.
struct Extraction {
  // When the derivation began, before the walk: its run's started_at (empty: when the run opens).
  std::string started_at;
  int64_t files_processed = 0;
  std::vector<std::pair<std::string, extractor::ExtractorOutput>> outputs;
  std::vector<std::string> errors;
  // (file path, extractor id) of every walked file a completed extractor accepted.
  std::vector<std::pair<std::string, std::string>> reset_candidates;
};

Result<std::vector<OwnedFile>> load_project_files_from_disk(std::string_view project_id, const std::string& repo_path);

class TopologyDeriver {
 public:
  TopologyDeriver();
  explicit TopologyDeriver(std::vector<std::unique_ptr<extractor::Extractor>> extractors,
                           std::size_t write_step_rows = kWriteStepRows,
                           std::chrono::milliseconds write_step_time = kWriteStepTime);

  // The stored path of the project's oldest repository connection; none without one.
  // requires: main read.
  Result<std::optional<std::string>> find_repo_path(db::Connection& conn, std::string_view project_id) const;
  // Walks and extracts; without a repository path there are no files.
  Result<Extraction> extract(std::string_view project_id, const std::optional<std::string>& repo_path) const;
  // Runs the extractors over files already read, side by side on up to kExtractThreads threads;
  // what they found is kept in their registered order, as running them one after another would.
  Extraction extract_files(const std::vector<OwnedFile>& files) const;
  // requires: main lock.
  Result<TopologyDeriveResult> write(db::Connection& conn, std::string_view project_id, DeriveTrigger trigger,
                                     Extraction extraction) const;
  // With a checkpointer, the steps' commits leave the write-ahead log to it: once the log has
  // reached the connection's automatic checkpoint threshold, a checkpoint is asked of the
  // checkpointer's own thread, which copies the log while the next steps are written, instead of
  // inside a step's commit.
  // requires: no database lock: `with_db` takes it for each step.
  Result<TopologyDeriveResult> write_in_steps(const WithDb& with_db, std::string_view project_id,
                                              DeriveTrigger trigger, Extraction extraction,
                                              db::topology::WalCheckpointer* checkpointer = nullptr,
                                              const LockWanted& lock_wanted = {}) const;

  // requires: main lock.
  Result<TopologyDeriveResult> derive_full(db::Connection& conn, std::string_view project_id,
                                           DeriveTrigger trigger) const;

  const std::vector<std::unique_ptr<extractor::Extractor>>& extractors() const { return extractors_; }

 private:
  std::vector<std::unique_ptr<extractor::Extractor>> extractors_;
  std::size_t write_step_rows_ = kWriteStepRows;
  std::chrono::milliseconds write_step_time_ = kWriteStepTime;
};

}  // namespace quorvane::context_engine::topology::deriver
