// The change consumer: the one task that drains the change queue. For every live change, in
// queue order: a derive request (trigger "watcher") is offered to the topology without waiting
// (a refused one is counted; report_dropped_derive_requests logs the count since its last report
// as one warning "topology sink channel overflow — dropping events" with the field "dropped",
// which the task does whenever its queue goes quiet and when it ends, so a burst of thousands
// of changes is one line); the change is classified,
// stored as a change event and its cursor advanced, under the main-database lock ("cursor
// persistence failed" only warns; a failed classification stores nothing and is logged as
// "classification failed; change event was not persisted (data lost)"); "change-classified"
// is emitted ({"change_event_id", "session_id", "classification", "file_path", "confidence"});
// then, for the active project only, the drift subsystem's per-change check runs on the changed
// file and its findings are logged ("drift detected", one line each), emitted
// ("drift-detected", the array of entries) and stored as a report with the trigger
// "per_change". Other projects' changes log "skipping reactive drift for non-active project".
// No failure ends the task or skips a later change.
//
// The per-change check and the report store are drift detection's
// (workflows::drift::per_change); a test passes DriftSteps to replace them. A check that reads
// the changed file does so through change_tracking::fs_walk::read_changed_file only (regular
// file under the root, at most 512,000 bytes).
//
// spawn_change_consumer starts the task on a thread of its own; the handle's stop (or
// destruction) ends it after the changes in hand and waits for it. It also ends by itself when
// every sender of the queue is gone ("change consumer channel closed"). Changes already waiting
// in the queue when the task takes one (up to 256) go through consume_changes together: each is
// offered, classified and stored in queue order, all under one lock and one commit (a burst
// costs one disk sync, not one per change; a change whose row fails loses only itself, a
// failed commit loses the group, each logged as lost), then each is announced and checked.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/error.h"
#include "workflows/ipc.h"

namespace quorvane::workflows::change_consumer {

// Replacements for the drift steps, for tests; an empty member runs the real step.
struct DriftSteps {
  // The findings of the per-change drift check for one changed file of the active project, each
  // in its JSON form (with at least "kind", "severity", "spec_ref" and "summary").
  std::function<Result<std::vector<nlohmann::ordered_json>>(const app::StateHandle& state,
                                                            const std::string& project_id,
                                                            const std::string& file_path)>
      detect_for_changed_file;
  // Stores the findings as a drift report with the trigger "per_change"; the caller holds the
  // main database.
  // requires: main lock.
  std::function<Status(db::Connection& main_db, const std::string& project_id,
                       const std::vector<nlohmann::ordered_json>& entries)>
      insert_per_change_report;
};

class ChangeConsumer {
 public:
  ChangeConsumer(const ChangeConsumer&) = delete;
  ChangeConsumer& operator=(const ChangeConsumer&) = delete;
  ~ChangeConsumer();
  void stop();

  struct Control;
  explicit ChangeConsumer(std::shared_ptr<Control> control) : control_(std::move(control)) {}

 private:
  std::shared_ptr<Control> control_;
};

std::unique_ptr<ChangeConsumer> spawn_change_consumer(const app::StateHandle& state,
                                                      core::channel::Receiver<app::state::RawChange> changes,
                                                      ipc::Emit emit, DriftSteps steps = {});

// One warning for the derive requests dropped since the last report, if any.
void report_dropped_derive_requests();

// Changes through every step above; consume_change is a group of one.
void consume_changes(const app::StateHandle& state, std::span<const app::state::RawChange> changes,
                     const ipc::Emit& emit, const DriftSteps& steps = {});
void consume_change(const app::StateHandle& state, const app::state::RawChange& change, const ipc::Emit& emit,
                    const DriftSteps& steps = {});

}  // namespace quorvane::workflows::change_consumer
