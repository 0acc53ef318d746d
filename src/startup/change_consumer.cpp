#include "startup/change_consumer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "services/classification_service.h"
#include "services/cursor_persistence.h"

namespace quorvane::startup {

namespace {

using RawChange = api::state::RawChange;
using Entries = std::vector<nlohmann::ordered_json>;

std::mutex consumer_seams_mutex;
ConsumerSeams consumer_seams;

ConsumerSeams current_consumer_seams() {
  std::lock_guard lock(consumer_seams_mutex);
  return consumer_seams;
}

void offer_derive_request(api::state::AppState& state, const RawChange& change) {
  context_engine::topology::sink::DeriveRequest request{
      change.project_id, {change.file_path}, context_engine::topology::sink::DeriveTrigger::Watcher};
  if (!state.derive_tx.try_send(std::move(request))) {
    logging::warn("topology sink channel overflow — dropping event",
                  {{"error", "the derive queue is full or closed"}, {"project_id", change.project_id}});
  }
}

std::optional<nlohmann::ordered_json> classify_and_store(api::state::AppState& state, const RawChange& change) {
  const std::string_view type = services::file_watcher::change_type_text(change.change_type);
  if (logging::level_enabled(logging::Level::Debug)) {
    logging::debug("classification started", {{"file_path", change.file_path}});
  }
  Result<services::classification_service::StoredChange> stored = fail_other("not classified");
  {
    auto conn = state.db->lock();
    auto writer = services::classification_service::ChangeEventWriter::prepare(*conn);
    if (!writer) {
      stored = fail(writer.error());
    } else {
      stored = services::classification_service::classify_and_insert(*conn, *writer, change, &state.sessions,
                                                                      change.sync_batch_id);
    }
    if (stored) {
      if (auto moved = services::cursor_persistence::apply(*conn, change); !moved) {
        logging::warn("cursor persistence failed", {{"error", moved.error().display()}, {"file_path", change.file_path}});
      }
    }
  }
  if (!stored) {
    logging::error("classification failed; change event was not persisted (data lost)",
                   {{"error", stored.error().display()}, {"file_path", change.file_path}, {"change_type", type}});
    return std::nullopt;
  }
  logging::info("classification complete", {{"file_path", change.file_path}});
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["change_event_id"] = stored->id;
  payload["session_id"] = change.session_id ? nlohmann::ordered_json(*change.session_id) : nlohmann::ordered_json();
  payload["classification"] = services::classification::classification_text(stored->result.classification);
  payload["file_path"] = change.file_path;
  payload["confidence"] = stored->result.confidence;
  return payload;
}

std::string member_text(const nlohmann::ordered_json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

void reactive_drift(const api::StateHandle& state, const RawChange& change, const ipc::Emit& emit) {
  const ConsumerSeams seams = current_consumer_seams();
  if (!seams.detect_for_changed_file) return;
  auto found = seams.detect_for_changed_file(state, change.project_id, change.file_path);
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
    if (auto sent = emit("drift-detected", nlohmann::ordered_json(*found)); !sent) {
      logging::warn("failed to emit drift-detected event",
                    {{"error", sent.error().display()}, {"project_id", change.project_id}});
    }
  }
  if (!seams.insert_per_change_report) return;
  Status stored;
  {
    auto conn = state->db->lock();
    stored = seams.insert_per_change_report(*conn, change.project_id, *found);
  }
  if (!stored) {
    logging::warn("failed to persist per-change drift report",
                  {{"error", stored.error().display()}, {"project_id", change.project_id}});
  }
}

}  // namespace

ConsumerSeams install_consumer_seams(ConsumerSeams seams) {
  std::lock_guard lock(consumer_seams_mutex);
  std::swap(consumer_seams, seams);
  return seams;
}

void consume_change(const api::StateHandle& state, const RawChange& change, const ipc::Emit& emit) {
  offer_derive_request(*state, change);
  const auto active = state->watcher_manager->active_project_id();
  const bool is_active = active && *active == change.project_id;

  if (auto payload = classify_and_store(*state, change)) {
    if (emit) {
      if (auto sent = emit("change-classified", *payload); !sent) {
        logging::warn("failed to emit change-classified event",
                      {{"error", sent.error().display()}, {"file_path", change.file_path}});
      }
    }
  }
  if (!is_active) {
    if (logging::level_enabled(logging::Level::Debug)) {
      logging::debug("skipping reactive drift for non-active project",
                     {{"event_project", change.project_id}, {"path", change.file_path}});
    }
    return;
  }
  reactive_drift(state, change, emit);
}

struct ChangeConsumer::Control {
  std::atomic<bool> stopped{false};
  std::thread thread;
};

ChangeConsumer::~ChangeConsumer() { stop(); }

void ChangeConsumer::stop() {
  if (!control_) return;
  control_->stopped = true;
  if (control_->thread.joinable()) control_->thread.join();
  control_.reset();
}

std::unique_ptr<ChangeConsumer> spawn_change_consumer(const api::StateHandle& state,
                                                      services::channel::Receiver<RawChange> changes, ipc::Emit emit) {
  auto control = std::make_shared<ChangeConsumer::Control>();
  control->thread = std::thread([raw = control.get(), state, rx = std::move(changes), emit = std::move(emit)]() mutable {
    while (!raw->stopped) {
      auto change = rx.recv_for(std::chrono::milliseconds(200));
      if (!change) {
        if (rx.closed()) {
          logging::warn("change consumer channel closed");
          return;
        }
        continue;
      }
      consume_change(state, *change, emit);
    }
  });
  return std::make_unique<ChangeConsumer>(std::move(control));
}

}  // namespace quorvane::startup
