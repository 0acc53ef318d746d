/*
 * Carries a raw change from its signals to a stored row. classify_and_insert gathers the signals,
 * has them scored and hands the outcome to a ChangeEventWriter, which draws an id with one
 * prepared statement and inserts with another. Both statements are reset before use, so one writer
 * can serve many rows.
 */
#include "change_tracking/classification_service.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace quorvane::change_tracking::classification_service {

namespace {

constexpr std::string_view kNewIdSql = "SELECT lower(hex(randomblob(16)))";
// The placeholders are numbered, so the arguments of bind_all in insert must keep exactly this
// column order.
constexpr std::string_view kInsertSql =
    "INSERT INTO change_event (id, project_id, session_id, source, git_commit_hash, git_author, change_type, "
    "file_path, old_file_path, diff_summary, diff_stat, classification, classification_confidence, "
    "classification_reasons, matched_node_id, matched_task_id, matched_file_mapping_id, sync_batch_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// The JSON library's exception ends here, so callers see the failure as a Result. An empty list
// gives the text [].
Result<std::string> reasons_json(const std::vector<std::string>& reasons) {
  try {
    return nlohmann::json(reasons).dump();
  } catch (const nlohmann::json::exception& e) {
    // Reasons that are not valid UTF-8 cannot be written as JSON.
    return fail_other(fmt::format("serialize reasons: {}", e.what()));
  }
}

}  // namespace

// A writer exists only once both statements have compiled. It keeps a pointer to conn, so the
// connection must outlive it.
Result<ChangeEventWriter> ChangeEventWriter::prepare(db::Connection& conn) {
  auto id = conn.prepare(kNewIdSql);
  if (!id) return fail(id.error());
  auto insert = conn.prepare(kInsertSql);
  if (!insert) return fail(insert.error());
  return ChangeEventWriter(conn, std::move(*id), std::move(*insert));
}

Result<std::string> ChangeEventWriter::insert(const ClassifiedChange& row) {
  // Resetting before use, not after, also covers an earlier call that returned early with the
  // statement still on its row. Running it again draws new random bytes.
  id_.reset();
  auto has_row = id_.step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(QuorvaneError::database("Query returned no rows", SQLITE_DONE));
  auto id = id_.text(0);
  if (!id) return fail(id.error());
  // The reasons are serialized before the insert statement is touched, so a failure here writes
  // nothing.
  auto reasons = reasons_json(row.reasons);
  if (!reasons) return fail(reasons.error());

  const auto& change = row.change;
  insert_.reset();
  auto bound = insert_.bind_all(
      *id, change.project_id, change.session_id, change.source, change.git_commit_hash, change.git_author,
      db::change_type_text(change.change_type), change.file_path, change.old_file_path,
      change.diff_summary, change.diff_stat, classification::classification_text(row.classification), row.confidence,
      *reasons, row.matched_node_id, row.matched_task_id, row.matched_file_mapping_id, row.sync_batch_id);
  if (!bound) return fail(bound.error());
  if (auto ran = insert_.run(); !ran) return fail(ran.error());
  return std::move(*id);
}

// Compiles both statements on every call; a loop over many rows does better to keep one writer.
Result<std::string> insert_change_event(db::Connection& conn, const ClassifiedChange& row) {
  auto writer = ChangeEventWriter::prepare(conn);
  if (!writer) return fail(writer.error());
  return writer->insert(row);
}

// Signals are read through conn but the row is written through the writer's own statements, so the
// writer must have been prepared on the same connection.
Result<StoredChange> classify_and_insert(db::Connection& conn, ChangeEventWriter& writer,
                                         const db::RawChange& change, session::SessionManager* sessions,
                                         const std::optional<std::string>& sync_batch_id) {
  auto signals = classification_signals::gather_signals(
      conn, change.project_id, change.file_path, db::change_type_text(change.change_type),
      change.session_id, sessions);
  if (!signals) return fail(signals.error());
  StoredChange stored;
  stored.result = classification::classify_change(*signals);
  std::optional<std::string> node;
  // With no governing node the column value stays absent; front() on an empty list would be
  // undefined.
  if (!signals->governing_node_ids.empty()) node = signals->governing_node_ids.front();
  // ClassifiedChange holds references to the change and to the reasons inside stored. The
  // temporary lasts only for this call, and both outlive it.
  auto id = writer.insert(ClassifiedChange{change, stored.result.classification, stored.result.confidence,
                                           stored.result.reasons, std::move(node), signals->matched_task_id,
                                           signals->matched_file_mapping_id, sync_batch_id});
  if (!id) return fail(id.error());
  stored.id = std::move(*id);
  return stored;
}

}  // namespace quorvane::change_tracking::classification_service
