// The change consumer: the one task that drains the change queue. Each live change is offered
// to the topology, classified and stored as a change event with its cursor advanced (under the
// main lock), announced as "change-classified" and, for the active project only, checked for
// drift (findings logged, emitted as "drift-detected" and stored as a "per_change" report). No
// failure ends the task or skips a later change. spawn_change_consumer starts it on a thread of
// its own; the handle's stop ends it after the changes in hand. DriftSteps lets a test replace
// the drift steps.
// How it does this, and why: NOTES.md beside this file ("Change consumer").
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
