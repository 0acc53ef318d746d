// Whole-state snapshots taken off the write path.
//
// A write that brings a snapshot about asks for it and answers at once; SnapshotTaker takes it on
// a thread of its own, holding no lock while the state is read (given read connections). Failures
// are logged as warnings and never reach a write. resume_milestones takes the milestone requests
// an earlier process left; wait_idle returns once every earlier request is done; set_pause_hook is
// for tests.
// How it does this, and why: NOTES.md beside this file ("Snapshot taker").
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
