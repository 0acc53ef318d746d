/*
 * Stores queued file changes as classified change events, announces them, and checks those of the
 * active project for drift. A background thread gathers whatever is waiting into a group and hands
 * it to consume_changes, which filters out the application's own writes, offers derive requests,
 * stores the group in one transaction, and only then emits events and runs the drift checks.
 * Failures along the way are logged rather than returned, so one bad change does not stop the
 * others. Refused derive requests are counted in a file-wide record that the thread reports once
 * the queue goes quiet and again when it is stopped.
 */
#include "workflows/change_consumer.h"

#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/own_writes.h"
#include "db/savepoint.h"
#include "logging/log.h"
#include "change_tracking/classification_service.h"
#include "change_tracking/cursor_persistence.h"
#include "workflows/drift/per_change.h"

namespace quorvane::workflows::change_consumer {

namespace {

using RawChange = app::state::RawChange;
using Entries = std::vector<nlohmann::ordered_json>;

// The most queued changes stored under one commit.
constexpr std::size_t kMaxGroup = 256;

// Derive requests the full queue refused since the last report: a burst of thousands of
// changes is one warning with its count, not one line per change.
struct DroppedDerives {
  // Guards both fields below, since counting and reporting can be called from different threads.
  // The project id is that of the latest refused request only, even when the count covers several
  // projects.
  std::mutex mutex;
  std::size_t count = 0;
  std::string last_project_id;
};
DroppedDerives dropped_derives;

void offer_derive_request(app::state::AppState& state, const RawChange& change) {
  context_engine::topology::sink::DeriveRequest request{
      change.project_id, {change.file_path}, context_engine::topology::sink::DeriveTrigger::Watcher};
  // A refused request is counted and not retried; the change itself still goes on to be classified
  // and stored.
  if (!state.derive_tx.try_send(std::move(request))) {
    std::lock_guard lock(dropped_derives.mutex);
    ++dropped_derives.count;
    dropped_derives.last_project_id = change.project_id;
  }
}

nlohmann::ordered_json classified_payload(const RawChange& change,
                                          const change_tracking::classification_service::StoredChange& stored) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["change_event_id"] = stored.id;
  // The key is present even without a session: a default-constructed JSON value is null.
  payload["session_id"] = change.session_id ? nlohmann::ordered_json(*change.session_id) : nlohmann::ordered_json();
  payload["classification"] = change_tracking::classification::classification_text(stored.result.classification);
  payload["file_path"] = change.file_path;
  payload["confidence"] = stored.result.confidence;
  return payload;
}

// One change's row and cursor inside the group's transaction: a failed row leaves nothing of
// the change, a failed cursor only its own step.
Result<change_tracking::classification_service::StoredChange> store_one(app::state::AppState& state, db::Connection& conn,
                                                                 change_tracking::classification_service::ChangeEventWriter& writer,
                                                                 const RawChange& change) {
  if (logging::level_enabled(logging::Level::Debug)) {
    logging::debug("classification started", {{"file_path", change.file_path}});
  }
  // Savepoints nest inside the group's transaction: an error returned from the outer one undoes
  // this change alone, and the rest of the group can still be committed.
  auto stored = db::savepoint::in_savepoint(
      conn, "change_row", [&]() -> Result<change_tracking::classification_service::StoredChange> {
        auto inserted = change_tracking::classification_service::classify_and_insert(conn, writer, change, &state.sessions,
                                                                              change.sync_batch_id);
        if (!inserted) return inserted;
        Status moved = db::savepoint::in_savepoint(conn, "change_cursor",
                                                   [&]() -> Status { return change_tracking::cursor_persistence::apply(conn, change); });
        // The cursor's failure is logged and not passed on, because returning it would make the
        // outer savepoint undo the row as well.
        if (!moved) {
          logging::warn("cursor persistence failed",
                        {{"error", moved.error().display()}, {"file_path", change.file_path}});
        }
        return inserted;
      });
  if (!stored) return stored;
  logging::info("classification complete", {{"file_path", change.file_path}});
  return stored;
}

// Classifies and stores a group of changes under one lock and one commit, so a burst costs one
// disk sync, not one per change. Answers each change's payload, or none where it was lost.
std::vector<std::optional<nlohmann::ordered_json>> classify_and_store(app::state::AppState& state,
                                                                     std::span<const RawChange> changes) {
  // One result per change, in the same order: the loops below pair results[i] with changes[i], so
  // each path through the first loop has to push exactly one.
  std::vector<Result<change_tracking::classification_service::StoredChange>> results;
  results.reserve(changes.size());
  {
    // Declared before the transaction and the writer, so it is destroyed after them: both end
    // while the database lock is still held. The block closes before the payloads are built, which
    // keeps logging and JSON work outside the lock.
    auto conn = state.db->lock();
    auto began = db::Transaction::begin(*conn);
    // If the transaction could not begin, its error takes the writer's place, and from there
    // becomes the result of each change in the group.
    auto writer = began ? change_tracking::classification_service::ChangeEventWriter::prepare(*conn)
                        : Result<change_tracking::classification_service::ChangeEventWriter>(fail(began.error()));
    for (const auto& change : changes) {
      results.push_back(writer ? store_one(state, *conn, *writer, change)
                               : Result<change_tracking::classification_service::StoredChange>(fail(writer.error())));
    }
    if (began) {
      // A failed commit is rolled back as the transaction ends.
      if (auto committed = began->commit(); !committed) {
        // Rows that looked stored are gone when the commit fails, so their results become failures
        // too. With three changes of which the second had already failed, the first and third take
        // the commit's error and the second keeps its own.
        for (auto& result : results) {
          if (result) result = fail(committed.error());
        }
      }
    }
  }
  std::vector<std::optional<nlohmann::ordered_json>> payloads;
  payloads.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const RawChange& change = changes[i];
    if (!results[i]) {
      logging::error("classification failed; change event was not persisted (data lost)",
                     {{"error", results[i].error().display()},
                      {"file_path", change.file_path},
                      {"change_type", db::change_type_text(change.change_type)}});
      // The empty entry keeps the payloads aligned with the changes; the caller reads it as "no
      // event for this one".
      payloads.emplace_back();
      continue;
    }
    payloads.emplace_back(classified_payload(change, *results[i]));
  }
  return payloads;
}

// Reads a member for a log line: a missing one gives an empty string, a string comes without
// quotes, and anything else is its JSON text, so the number 3 gives "3".
std::string member_text(const nlohmann::ordered_json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

void reactive_drift(const app::StateHandle& state, const RawChange& change, const ipc::Emit& emit,
                    const DriftSteps& steps) {
  // A step supplied by the caller replaces the built-in one; an empty function selects the
  // default. The same choice is made for the insert below.
  auto found = steps.detect_for_changed_file
                   ? steps.detect_for_changed_file(state, change.project_id, change.file_path)
                   : workflows::drift::per_change::detect_for_changed_file(state, change.project_id, change.file_path);
  if (!found) {
    logging::warn("drift check failed", {{"error", found.error().display()}, {"project_id", change.project_id}});
    return;
  }
  if (found->empty()) return;
  for (const auto& entry : *found) {
    logging::warn("drift detected", {{"project_id", change.project_id},
                                     {"path", change.file_path},
                                     {"kind", member_text(entry, "kind")},
                                     {"severity", member_text(entry, "severity")},
                                     {"spec_ref", member_text(entry, "spec_ref")},
                                     {"summary", member_text(entry, "summary")}});
  }
  if (emit) {
    // All entries go out as one event, although each has its own log line. It is sent before the
    // report is stored, so listeners hear of the drift even if the insert then fails.
    if (auto sent = emit("drift-detected", nlohmann::ordered_json(*found)); !sent) {
      logging::warn("failed to emit drift-detected event",
                    {{"error", sent.error().display()}, {"project_id", change.project_id}});
    }
  }
  Status stored;
  {
    // The lock covers the insert alone; detection and emitting are finished by now, and a failure
    // is logged after it is released.
    auto conn = state->db->lock();
    stored = steps.insert_per_change_report
                 ? steps.insert_per_change_report(*conn, change.project_id, *found)
                 : workflows::drift::per_change::insert_per_change_report(*conn, change.project_id, *found);
  }
  if (!stored) {
    logging::warn("failed to persist per-change drift report",
                  {{"error", stored.error().display()}, {"project_id", change.project_id}});
  }
}

}  // namespace

void report_dropped_derive_requests() {
  std::size_t count = 0;
  std::string project_id;
  {
    std::lock_guard lock(dropped_derives.mutex);
    // The count is taken and reset under the mutex in one step, so a refusal arriving during the
    // logging counts towards the next report.
    count = std::exchange(dropped_derives.count, 0);
    project_id = std::move(dropped_derives.last_project_id);
    // A moved-from string has an unspecified value; clearing it makes the state definite again.
    dropped_derives.last_project_id.clear();
  }
  // With nothing refused this stays silent, which lets the consumer thread call it at each quiet
  // interval.
  if (count == 0) return;
  logging::warn("topology sink channel overflow — dropping events",
                {{"error", "the derive queue is full or closed"},
                 {"dropped", std::to_string(count)},
                 {"project_id", project_id}});
}

void consume_changes(const app::StateHandle& state, std::span<const RawChange> all_changes, const ipc::Emit& emit,
                     const DriftSteps& steps) {
  // A file still as the application itself wrote it (an agent install, the digest, a mirror) is
  // no one else's change: it is neither stored nor offered as drift.
  std::vector<RawChange> kept;
  kept.reserve(all_changes.size());
  for (const auto& change : all_changes) {
    if (core::own_writes::is_own(change.absolute_path)) {
      logging::debug("own write skipped", {{"file_path", change.file_path}});
      continue;
    }
    kept.push_back(change);
  }
  // A group made up of own writes ends here, without a lock or an empty transaction.
  if (kept.empty()) return;
  // The span points into `kept`, which must not be changed from here on.
  std::span<const RawChange> changes(kept);
  std::vector<bool> active;
  active.reserve(changes.size());
  for (const auto& change : changes) {
    offer_derive_request(*state, change);
    const auto project = state->watcher_manager->active_project_id();
    // Whether the project is active is noted before the store, so a project switch while the group
    // is being committed does not alter which changes are checked for drift. With no active
    // project the answer is false.
    active.push_back(project && *project == change.project_id);
  }
  const auto payloads = classify_and_store(*state, changes);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const RawChange& change = changes[i];
    if (payloads[i] && emit) {
      if (auto sent = emit("change-classified", *payloads[i]); !sent) {
        logging::warn("failed to emit change-classified event",
                      {{"error", sent.error().display()}, {"file_path", change.file_path}});
      }
    }
    // The drift check does not depend on the payload: a change whose row was lost sends no
    // classified event but is still checked if its project was active.
    if (!active[i]) {
      if (logging::level_enabled(logging::Level::Debug)) {
        logging::debug("skipping reactive drift for non-active project",
                       {{"event_project", change.project_id}, {"path", change.file_path}});
      }
      continue;
    }
    reactive_drift(state, change, emit, steps);
  }
}

void consume_change(const app::StateHandle& state, const RawChange& change, const ipc::Emit& emit,
                    const DriftSteps& steps) {
  // A group of one takes the same path, own-write filter and transaction included.
  consume_changes(state, std::span<const RawChange>(&change, 1), emit, steps);
}

struct ChangeConsumer::Control {
  // Set by the owner and read by the consumer thread, hence atomic.
  std::atomic<bool> stopped{false};
  std::thread thread;
};

ChangeConsumer::~ChangeConsumer() { stop(); }

void ChangeConsumer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!control_) return;
  // The flag has to be set before the join, or the join would wait until the channel closes. The
  // thread looks at it between groups, so stopping waits for the group in progress. Must not be
  // called from the consumer thread, which cannot join itself.
  control_->stopped = true;
  if (control_->thread.joinable()) control_->thread.join();
  control_.reset();
}

std::unique_ptr<ChangeConsumer> spawn_change_consumer(const app::StateHandle& state,
                                                      core::channel::Receiver<RawChange> changes, ipc::Emit emit,
                                                      DriftSteps steps) {
  auto control = std::make_shared<ChangeConsumer::Control>();
  // The thread gets a plain pointer to the control. It stays valid because stop() joins the thread
  // before releasing `control_`.
  control->thread = std::thread([raw = control.get(), state, rx = std::move(changes), emit = std::move(emit),
                                steps = std::move(steps)]() mutable {
    while (!raw->stopped) {
      // The time limit bounds how long an idle thread takes to notice the stop flag: about 200 ms.
      auto change = rx.recv_for(std::chrono::milliseconds(200));
      if (!change) {
        // The queue went quiet: a burst that overflowed the derive queue is over.
        report_dropped_derive_requests();
        // Asked only after a receive came back empty, so changes the channel still hands out are
        // consumed before the thread ends.
        if (rx.closed()) {
          logging::warn("change consumer channel closed");
          return;
        }
        continue;
      }
      // What else is already waiting goes with it, under one commit.
      std::vector<RawChange> group;
      group.push_back(std::move(*change));
      // Takes only what is already there, so a lone change is not held back to fill a group. With
      // 300 waiting, the first group has 256 and the next starts with the remaining 44.
      while (group.size() < kMaxGroup) {
        auto more = rx.try_recv();
        if (!more) break;
        group.push_back(std::move(*more));
      }
      consume_changes(state, group, emit, steps);
    }
    // Reached when the stop flag ends the loop, possibly straight after a group; refusals counted
    // since the last quiet moment would otherwise go unreported.
    report_dropped_derive_requests();
  });
  return std::make_unique<ChangeConsumer>(std::move(control));
}

}  // namespace quorvane::workflows::change_consumer
