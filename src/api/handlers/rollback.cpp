#include "api/handlers/rollback.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "api/errors.h"
#include "api/extract.h"
#include "app/state.h"
#include "core/free_memory.h"
#include "core/phase_hook.h"
#include "db/read_transaction.h"
#include "db/registry_sync.h"
#include "db/rollback.h"
#include "db/snapshot_store.h"
#include "db/version.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::rollback {

namespace {

using errors::ApiError;

PhaseHook rollback_pause;

// The snapshot's document: its row under the version database's lock, then, for a document
// kept as parts, the parts a batch at a time, each batch under a short hold of the lock of its
// own (parts never change), so a large document keeps no write waiting.
Result<std::string> read_snapshot_document(const app::StateHandle& state, int64_t snapshot_id) {
  Result<db::version::StoredSnapshot> stored;
  {
    auto version_db = state->version_db.lock();
    stored = db::version::get_stored_snapshot(*version_db, snapshot_id);
  }
  if (!stored) return fail(stored.error());
  if (stored->layout == db::snapshot_store::kLayoutDocument) return std::move(stored->project_state);
  if (stored->layout != db::snapshot_store::kLayoutParts) {
    return fail(QuorvaneError::database(fmt::format("snapshot {} has an unknown layout {}", snapshot_id, stored->layout)));
  }
  return db::snapshot_store::assemble(stored->project_state, [&state](const std::vector<std::string>& hashes) {
    auto version_db = state->version_db.lock();
    return db::snapshot_store::read_parts(*version_db, hashes);
  });
}

// The snapshot's records, read as its document is fetched: a document kept as parts is read a
// part at a time, so neither its whole text nor a tree of it is ever held (at a large state
// those were several times the records themselves); a refusal reads the document again whole
// to name its place.
Result<db::rollback::ProjectState> read_snapshot_state(const app::StateHandle& state, int64_t snapshot_id) {
  Result<db::version::StoredSnapshot> stored;
  {
    auto version_db = state->version_db.lock();
    stored = db::version::get_stored_snapshot(*version_db, snapshot_id);
  }
  if (!stored) return fail(stored.error());
  auto whole = [&] { return read_snapshot_document(state, snapshot_id); };
  if (stored->layout == db::snapshot_store::kLayoutDocument) {
    std::string text = std::move(stored->project_state);
    auto next = [&text]() -> Result<std::string> { return std::exchange(text, std::string()); };
    return db::rollback::read_project_state(next, whole);
  }
  if (stored->layout != db::snapshot_store::kLayoutParts) {
    return fail(QuorvaneError::database(fmt::format("snapshot {} has an unknown layout {}", snapshot_id, stored->layout)));
  }
  auto pieces = db::snapshot_store::DocumentPieces::open(stored->project_state, [&state](const std::vector<std::string>& hashes) {
    auto version_db = state->version_db.lock();
    return db::snapshot_store::read_parts(*version_db, hashes);
  });
  if (!pieces) return fail(pieces.error());
  return db::rollback::read_project_state([&pieces] { return pieces->next(); }, whole);
}

// The restore's plan, read from the main database's last commit on a read-only connection of its
// own (SQLite's small default page cache: the plan reads every row of the graph once, and a
// lent connection's larger cache would add to the restore's peak), while `watch` sees every row
// written after that commit. None for a database without a file (in memory) or when the plan
// cannot be read: the restore then decides every row itself.
std::optional<db::rollback::RestorePlan> plan_restore(const app::StateHandle& state,
                                                      const db::rollback::ProjectState& document,
                                                      db::rollback::RowWatch& watch) {
  if (!state->read_db) return std::nullopt;
  std::string file;
  {
    auto main_db = state->db->lock();
    if (const char* name = sqlite3_db_filename(main_db->get(), "main")) file = name;
  }
  if (file.empty()) return std::nullopt;
  auto conn = db::rollback::open_plan_reader(file);
  if (!conn) return std::nullopt;
  bool reading = false;
  {
    auto main_db = state->db->lock();
    watch.start(*main_db);
    reading = static_cast<bool>(db::read_transaction::begin_now(*conn));
  }
  std::optional<db::rollback::RestorePlan> plan;
  if (reading) {
    auto planned = db::rollback::plan_restore(*conn, document);
    if (planned) {
      plan = std::move(*planned);
    } else {
      logging::warn("rollback: restore not planned ahead", {{"error", planned.error().display()}});
    }
  }
  db::read_transaction::end(*conn);
  return plan;
}

Response refuse_rollback(const ApiError& error) {
  errors::log_answer("rollback_to_snapshot", error);
  return error.into_response();
}

// What follows a restore once every database lock is released: nothing here fails the answer.
void after_restore(const app::StateHandle& state, const db::rollback::ProjectState& restored,
                   const db::rollback::RestoreOutcome& outcome) {
  for (const auto& id : outcome.removed_projects) {
    db::registry_sync::forget_project(state->registry_db, id);
    if (state->watcher_manager->active_project_id() == id) state->watcher_manager->stop();
  }
  for (const auto& project : restored.projects) {
    db::registry_sync::register_project(state->registry_db, project.id, project.name, "restore");
  }
  workflows::followups::sync_manifest(state, "", "manifest sync after rollback failed (non-fatal)");
  auto summary = workflows::followups::resync_agents(state, state->mcp_port, /*force=*/true);
  for (const auto& warning : summary.warnings) {
    logging::warn("resync_all warning after rollback", {{"warning", warning}});
  }
}

}  // namespace

Response rollback_to_snapshot(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<RollbackRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("rollback_to_snapshot");

  // Reading a large document and deciding most of its writes are the long part of a restore:
  // no lock is held meanwhile.
  auto document = read_snapshot_state(state, body->snapshot_id);
  if (!document) return refuse_rollback(ApiError::from(document.error()));
  db::rollback::RowWatch watch;
  auto plan = plan_restore(state, *document, watch);
  rollback_pause.after("prepared");

  Result<db::rollback::RestoreOutcome> outcome;
  {
    auto main_db = state->db->lock();
    auto version_db = state->version_db.lock();
    auto changed = watch.stop();
    if (plan) plan->changed = std::move(changed);
    outcome = db::rollback::restore_project_state(*main_db, *version_db, body->snapshot_id, *document,
                                                  plan ? &*plan : nullptr);
  }
  plan.reset();  // its keys and row places are as large as the graph: gone before memory is given back
  if (!outcome) return refuse_rollback(ApiError::from(outcome.error()));
  after_restore(state, *document, *outcome);
  *document = {};
  give_back_free_memory();

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["snapshot_id"] = body->snapshot_id;
  answer["status"] = "restored";
  return Response::json(200, answer);
}

void set_pause_hook(std::function<void(std::string_view phase)> hook) {
  rollback_pause.set(std::move(hook));
}

}  // namespace quorvane::api::handlers::rollback
