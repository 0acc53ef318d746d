/*
 * Reads, counts and marks rows of change_event, with each call building or running its own
 * statement. The list and the single lookup add their WHERE to one shared SELECT and map rows by
 * position through one function, so a new column has to enter the SELECT, the mapper and the JSON
 * writer together. Errors travel up unchanged as Results. No transaction is opened here, so
 * whether a list and a count describe the same state depends on the lock the caller holds.
 */
#include "db/change_event.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::db::change_event {

namespace {

// The column order is a contract with row_to_change_event: id is 0, classification_confidence 13,
// reviewed_at 23. A column inserted in the middle shifts every later position. Names are
// unqualified, so joining a table that also has an id would make them ambiguous.
constexpr std::string_view kChangeEventSelect =
    "SELECT id, project_id, session_id, timestamp, source, git_commit_hash, git_author, change_type, file_path, "
    "old_file_path, diff_summary, diff_stat, classification, classification_confidence, classification_reasons, "
    "matched_node_id, matched_task_id, matched_file_mapping_id, user_action, suggested_placement, "
    "ingested_node_id, sync_batch_id, created_at, reviewed_at FROM change_event";

// Absent values become an explicit null, so a reader finds the same keys in each event. Both
// branches are wrapped because the conditional needs one common type.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A row of kChangeEventSelect, read by position.
Result<ChangeEvent> row_to_change_event(const Statement& row) {
  ChangeEvent e;
  Status s;
  // The chain stops at the first column that fails and leaves its error in s; the half-filled
  // event is then dropped. optional_text marks the columns where NULL is accepted.
  if (!(s = take(row.text(0), e.id)) || !(s = take(row.text(1), e.project_id)) ||
      !(s = take(row.optional_text(2), e.session_id)) || !(s = take(row.text(3), e.timestamp)) ||
      !(s = take(row.text(4), e.source)) || !(s = take(row.optional_text(5), e.git_commit_hash)) ||
      !(s = take(row.optional_text(6), e.git_author)) || !(s = take(row.text(7), e.change_type)) ||
      !(s = take(row.text(8), e.file_path)) || !(s = take(row.optional_text(9), e.old_file_path)) ||
      !(s = take(row.optional_text(10), e.diff_summary)) || !(s = take(row.optional_text(11), e.diff_stat)) ||
      !(s = take(row.text(12), e.classification)) || !(s = take(row.real(13), e.classification_confidence)) ||
      !(s = take(row.text(14), e.classification_reasons)) || !(s = take(row.optional_text(15), e.matched_node_id)) ||
      !(s = take(row.optional_text(16), e.matched_task_id)) ||
      !(s = take(row.optional_text(17), e.matched_file_mapping_id)) || !(s = take(row.text(18), e.user_action)) ||
      !(s = take(row.optional_text(19), e.suggested_placement)) ||
      !(s = take(row.optional_text(20), e.ingested_node_id)) || !(s = take(row.optional_text(21), e.sync_batch_id)) ||
      !(s = take(row.text(22), e.created_at)) || !(s = take(row.optional_text(23), e.reviewed_at))) {
    return fail(s.error());
  }
  return e;
}

// The change events one statement yields, mapped in order.
Result<std::vector<ChangeEvent>> read_events(Statement& stmt) {
  // Each row is mapped before the next step, which would move the statement past it. One
  // unreadable row fails the whole list instead of shortening it, while no rows at all gives an
  // empty vector.
  std::vector<ChangeEvent> events;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return events;
    auto event = row_to_change_event(stmt);
    if (!event) return fail(event.error());
    events.push_back(std::move(*event));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ChangeEvent& event) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["project_id"] = event.project_id;
  out["session_id"] = optional_text(event.session_id);
  out["timestamp"] = event.timestamp;
  out["source"] = event.source;
  out["git_commit_hash"] = optional_text(event.git_commit_hash);
  out["git_author"] = optional_text(event.git_author);
  out["change_type"] = event.change_type;
  out["file_path"] = event.file_path;
  out["old_file_path"] = optional_text(event.old_file_path);
  out["diff_summary"] = optional_text(event.diff_summary);
  out["diff_stat"] = optional_text(event.diff_stat);
  out["classification"] = event.classification;
  out["classification_confidence"] = event.classification_confidence;
  out["classification_reasons"] = event.classification_reasons;
  out["matched_node_id"] = optional_text(event.matched_node_id);
  out["matched_task_id"] = optional_text(event.matched_task_id);
  out["matched_file_mapping_id"] = optional_text(event.matched_file_mapping_id);
  out["user_action"] = event.user_action;
  out["suggested_placement"] = optional_text(event.suggested_placement);
  out["ingested_node_id"] = optional_text(event.ingested_node_id);
  out["sync_batch_id"] = optional_text(event.sync_batch_id);
  out["created_at"] = event.created_at;
  out["reviewed_at"] = optional_text(event.reviewed_at);
}

Result<std::vector<ChangeEvent>> list_change_events(Connection& conn, const ListFilter& filter) {
  // Every value is bound: only the placeholders' numbers are written into the statement.
  std::vector<std::string> conditions{"project_id = ?1"};
  // values[i] belongs to placeholder ?(i+1), so each value is pushed before its number is taken
  // from size(). With two classifications and a since, the project is ?1, the classifications ?2
  // and ?3, since ?4, the limit ?5 and the offset ?6.
  std::vector<std::string> values{filter.project_id};
  // An empty list has to add no condition: SQLite accepts IN () and matches nothing, which would
  // turn "any" into "none".
  if (!filter.classifications.empty()) {
    std::vector<std::string> placeholders;
    for (const auto& classification : filter.classifications) {
      values.push_back(classification);
      placeholders.push_back(fmt::format("?{}", values.size()));
    }
    conditions.push_back(fmt::format("classification IN ({})", fmt::join(placeholders, ", ")));
  }
  if (filter.user_action) {
    values.push_back(*filter.user_action);
    conditions.push_back(fmt::format("user_action = ?{}", values.size()));
  }
  // The bound is inclusive and compares text, so it follows time only when since is written in the
  // same format as the stored timestamps.
  if (filter.since) {
    values.push_back(*filter.since);
    conditions.push_back(fmt::format("timestamp >= ?{}", values.size()));
  }
  const std::size_t next = values.size() + 1;
  const std::string sql = fmt::format("{} WHERE {} ORDER BY timestamp DESC LIMIT ?{} OFFSET ?{}", kChangeEventSelect,
                                      fmt::join(conditions, " AND "), next, next + 1);
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = stmt->bind(static_cast<int>(i + 1), values[i]); !bound) return fail(bound.error());
  }
  // Limit and offset stay out of values, which holds only strings, and are bound as integers.
  // Widening from uint32_t keeps them from turning negative, which SQLite would read as no limit.
  // The default limit of 0 yields no events.
  if (auto bound = stmt->bind(static_cast<int>(next), static_cast<int64_t>(filter.limit)); !bound) {
    return fail(bound.error());
  }
  if (auto bound = stmt->bind(static_cast<int>(next + 1), static_cast<int64_t>(filter.offset)); !bound) {
    return fail(bound.error());
  }
  return read_events(*stmt);
}

Result<Counts> count_change_events(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*), "
      "SUM(CASE WHEN classification = 'expected' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN classification = 'growth' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN classification = 'drift' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN classification = 'unknown' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN user_action = 'pending' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN user_action = 'pending' AND classification IN ('drift', 'unknown') THEN 1 ELSE 0 END) "
      "FROM change_event WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  Counts counts;
  // The slots follow the SELECT's order. For a pending drift, a pending growth and a non-pending
  // unknown event, total is 3, drift, growth and unknown are 1 each, pending_review is 2 and
  // pending_attention 1. A classification outside the four named ones counts in total alone.
  std::array<uint32_t*, 7> slots = {&counts.total,   &counts.expected,       &counts.growth,
                                    &counts.drift,   &counts.unknown,        &counts.pending_review,
                                    &counts.pending_attention};
  for (int i = 0; i < 7; ++i) {
    // An aggregate without GROUP BY yields one row even for a project without events, but SUM over
    // no rows is NULL, hence the optional read with 0 as fallback.
    auto value = stmt->optional_int64(i);
    if (!value) return fail(value.error());
    *slots[static_cast<std::size_t>(i)] = static_cast<uint32_t>(value->value_or(0));
  }
  return counts;
}

Result<std::optional<ChangeEvent>> find_change_event(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(std::string(kChangeEventSelect) + " WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row is a successful, empty answer, which callers can tell apart from a database error.
  if (!*row) return std::optional<ChangeEvent>();
  auto event = row_to_change_event(*stmt);
  if (!event) return fail(event.error());
  return std::optional<ChangeEvent>(std::move(*event));
}

Result<bool> set_user_action(Connection& conn, std::string_view id, std::string_view user_action) {
  auto updated = conn.execute(
      "UPDATE change_event SET user_action = ?1, reviewed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
      user_action, id);
  if (!updated) return fail(updated.error());
  // changes() reports the connection's latest write, so it has to be read before another one runs.
  // It counts matched rows: setting the same action again still gives true and renews reviewed_at.
  return conn.changes() > 0;
}

}  // namespace quorvane::db::change_event
