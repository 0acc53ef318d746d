// Whole-state snapshots taken off the write path.
//
// A write that brings a snapshot about (a phase completed, enough version events gathered) asks
// for it and answers at once: SnapshotTaker takes it on a thread of its own. It reads the
// planning state in a read transaction of its own on one of the read connections (WAL
// keeps that one committed state while writers go on; the transaction begins while the main
// lock is held for an instant, so it sees the write that asked), with a second read-only
// connection it opens for the snapshot beside it, in a read transaction begun in the same
// instant, reading the edges and mappings on a thread of their own, hands the document's new
// parts as it goes to a thread of their own that keeps them in short steps of the version
// database (its lock left free between steps while writers wait), and stores the snapshot row
// in a transaction of its own once every part is kept. No lock is held while the state is read
// (without read connections, as for a database in memory, the read holds the main lock
// instead).
//
// An automatic request is weighed again when its turn comes: nothing is taken unless the event
// threshold is still met, nothing is stored when the state is the newest snapshot's, and after
// such an unchanged check the next one waits for another threshold of events. Automatic
// requests that wait together are one; milestones are each taken. Failures are logged as
// warnings and never reach a write.
//
// A milestone may carry the id of its request kept on disk (db/milestone_request.h): the request
// is removed once the snapshot is stored, and resume_milestones, called once at start-up, takes
// every request an earlier process left (one whose snapshot landed before the process ended is
// only removed).
//
// wait_idle returns once every request made before it is done. The destructor finishes what
// is queued. set_pause_hook installs a function called between a snapshot's phases with the
// phase just ended ("begun": the read transactions hold the state, nothing is read yet;
// "collected": the state is read and its parts kept, the row not stored yet), for tests that
// hold a snapshot there; empty by default.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/read_pool.h"
#include "db/shared_connection.h"

namespace quorvane::snapshot {

// The databases a snapshot reads and writes; they outlive the taker. `reads` may be null (a
// database in memory has no file to open read connections on).
struct Databases {
  db::SharedConnection& main;
  db::ReadPool* reads;
  db::SharedConnection& versions;
};

class SnapshotTaker {
 public:
  explicit SnapshotTaker(Databases dbs) : dbs_(dbs) {}
  SnapshotTaker(const SnapshotTaker&) = delete;
  SnapshotTaker& operator=(const SnapshotTaker&) = delete;
  ~SnapshotTaker();

  void request_auto();
  // `log_key`/`log_value`: the field a failure's warning carries (for example phase_id).
  // `request_id`: the request kept on disk, removed once the snapshot is stored.
  void request_milestone(std::string label, std::string log_key, std::string log_value,
                         std::optional<int64_t> request_id = std::nullopt);
  // Queues every milestone request kept on disk; returns how many.
  std::size_t resume_milestones();
  void wait_idle();

 private:
  struct Job {
    bool automatic = false;
    std::string label;
    std::string log_key;
    std::string log_value;
    std::optional<int64_t> request_id;
    // Set for a request an earlier process left: its snapshot may have landed already.
    std::optional<std::string> requested_at;
  };
  void finish_request(const Job& job);
  void enqueue(Job job);
  void run();
  void take(const Job& job);

  Databases dbs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
  // The newest version event when an automatic check last found nothing changed (worker only).
  std::optional<int64_t> unchanged_through_event_;
};

void set_pause_hook(std::function<void(std::string_view phase)> hook);

}  // namespace quorvane::snapshot
