/*
 * Stores proposed edge changes in edge_change_event, reads them back as EdgeChangeEvent values and
 * records the decision on them. Full-row reads share one column list and row_to_event, so SQL and
 * mapping have to change together. Inserts leave timestamp and user_action to the schema;
 * create_edge_change_event reads its row back to return them, while EdgeChangeEventWriter skips
 * that read and reuses one prepared statement. The removal queries look only at pending "remove"
 * events, so a decision written by mark_edge_change_event takes an event out of them.
 */
#include "db/edge_change_event.h"

#include <fmt/format.h>

#include <utility>

#include "db/util.h"

namespace quorvane::db::edge_change_event {

namespace {

// row_to_event reads these columns by position, 0 for id up to 13 for reviewer. A column added in
// the middle shifts all later indexes: confidence is 7 only because seven columns stand before it.
constexpr std::string_view kEventColumns =
    "SELECT id, project_id, derive_run_id, source_node_id, target_node_id, relationship, action, confidence, "
    "signals_json, prior_edge_id, timestamp, user_action, reviewed_at, reviewer FROM edge_change_event";

// Joins the two parts with nothing between them, so a clause has to start with its own space.
std::string event_query(std::string_view clause) { return std::string(kEventColumns) + std::string(clause); }

// An absent value becomes an explicit null, so its key still appears in the output. Both branches
// name ordered_json because the conditional operator needs one common type.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// These words are stored in the action column, and the removal queries below compare against the
// literal 'remove'. A new spelling here has to be made there too, or pending removals would no
// longer be found.
std::string_view action_text(EdgeChangeAction action) {
  return action == EdgeChangeAction::Add ? "add" : "remove";
}

// The result goes into user_action and has to differ from 'pending', or a reviewed event would
// stay open to another review.
std::string_view decision_text(ReviewDecision decision) {
  return decision == ReviewDecision::Accepted ? "accepted" : "rejected";
}

void to_json(nlohmann::ordered_json& out, const EdgeChangeEvent& event) {
  out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["project_id"] = event.project_id;
  out["derive_run_id"] = event.derive_run_id;
  out["source_node_id"] = event.source_node_id;
  out["target_node_id"] = event.target_node_id;
  out["relationship"] = event.relationship;
  out["action"] = event.action;
  out["confidence"] = or_null(event.confidence);
  out["signals_json"] = event.signals_json;
  out["prior_edge_id"] = or_null(event.prior_edge_id);
  out["timestamp"] = event.timestamp;
  out["user_action"] = event.user_action;
  out["reviewed_at"] = or_null(event.reviewed_at);
  out["reviewer"] = or_null(event.reviewer);
}

// Stops at the first column that cannot be read and returns that column's error, never a
// half-filled event. Columns 7, 9, 12 and 13 go through the optional readers because they may hold
// no value.
Result<EdgeChangeEvent> row_to_event(const Statement& row) {
  EdgeChangeEvent event;
  Status s;
  if (s = take(row.text(0), event.id); !s) return fail(s.error());
  if (s = take(row.text(1), event.project_id); !s) return fail(s.error());
  if (s = take(row.text(2), event.derive_run_id); !s) return fail(s.error());
  if (s = take(row.text(3), event.source_node_id); !s) return fail(s.error());
  if (s = take(row.text(4), event.target_node_id); !s) return fail(s.error());
  if (s = take(row.text(5), event.relationship); !s) return fail(s.error());
  if (s = take(row.text(6), event.action); !s) return fail(s.error());
  if (s = take(row.optional_real(7), event.confidence); !s) return fail(s.error());
  if (s = take(row.text(8), event.signals_json); !s) return fail(s.error());
  if (s = take(row.optional_text(9), event.prior_edge_id); !s) return fail(s.error());
  if (s = take(row.text(10), event.timestamp); !s) return fail(s.error());
  if (s = take(row.text(11), event.user_action); !s) return fail(s.error());
  if (s = take(row.optional_text(12), event.reviewed_at); !s) return fail(s.error());
  if (s = take(row.optional_text(13), event.reviewer); !s) return fail(s.error());
  return event;
}

Result<EdgeChangeEvent> get_edge_change_event(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, event_query(" WHERE id = ?1"), row_to_event, id);
  if (!rows) return fail(rows.error());
  // No matching row is a successful, empty read, so it is turned into an error here, before
  // front() is used.
  if (rows->empty()) return fail(QuorvaneError::not_found(fmt::format("edge_change_event not found: {}", id)));
  return std::move(rows->front());
}

Result<std::vector<EdgeChangeEvent>> list_pending_edge_change_events(Connection& conn, std::string_view project_id) {
  return read_rows(conn, event_query(" WHERE project_id = ?1 AND user_action = 'pending' ORDER BY timestamp DESC"),
                   row_to_event, project_id);
}

// Counts only removals: a pending "add" or a reviewed removal of the same edge gives false.
// COUNT(*) yields a row even when nothing matches, so that case is 0 and not a missing row.
Result<bool> has_pending_removal_for_edge(Connection& conn, std::string_view edge_id) {
  auto count = conn.query_int64(
      "SELECT COUNT(*) FROM edge_change_event WHERE prior_edge_id = ?1 AND action = 'remove' AND user_action = "
      "'pending'",
      edge_id);
  if (!count) return fail(count.error());
  return *count > 0;
}

// Answers has_pending_removal_for_edge for a whole project with one query. Events whose
// prior_edge_id is null name no edge and are left out, which also lets text(0) be read as a
// required value. std::less<> allows lookups by string_view without building a string.
Result<std::set<std::string, std::less<>>> pending_removal_edge_ids(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT DISTINCT prior_edge_id FROM edge_change_event WHERE project_id = ?1 AND action = 'remove' "
      "AND user_action = 'pending' AND prior_edge_id IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(project_id); !s) return fail(s.error());
  std::set<std::string, std::less<>> ids;
  while (true) {
    // A step has three outcomes: an error, false once the rows are used up, which is when the set
    // is returned, or true with a row to read.
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    ids.insert(std::move(*id));
  }
}

// The id is made inside the SQL, 16 random bytes written as 32 lowercase hex digits. The nine
// bound values therefore start with project_id at ?1, one place earlier than in
// create_edge_change_event, where ?1 is the id.
Result<EdgeChangeEventWriter> EdgeChangeEventWriter::prepare(Connection& conn) {
  auto insert = conn.prepare(
      "INSERT INTO edge_change_event (id, project_id, derive_run_id, source_node_id, target_node_id, relationship, "
      "action, confidence, signals_json, prior_edge_id) VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9)");
  if (!insert) return fail(insert.error());
  return EdgeChangeEventWriter(std::move(*insert));
}

Status EdgeChangeEventWriter::create(const CreateEdgeChangeEvent& input) {
  auto status = insert_.bind_all(input.project_id, input.derive_run_id, input.source_node_id, input.target_node_id,
                                 input.relationship, action_text(input.action), input.confidence, input.signals_json,
                                 input.prior_edge_id);
  if (status) status = insert_.run();
  // Runs after a failure too, since SQLite refuses new bindings on a statement that was stepped
  // and not reset. The outcome is already held in status, so the caller still gets the bind or
  // insert error.
  insert_.reset();
  return status;
}

Result<EdgeChangeEvent> create_edge_change_event(Connection& conn, const CreateEdgeChangeEvent& input) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO edge_change_event (id, project_id, derive_run_id, source_node_id, target_node_id, relationship, "
          "action, confidence, signals_json, prior_edge_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          *id, input.project_id, input.derive_run_id, input.source_node_id, input.target_node_id, input.relationship,
          action_text(input.action), input.confidence, input.signals_json, input.prior_edge_id);
      !s) {
    return fail(s.error());
  }
  return get_edge_change_event(conn, *id);
}

// The test for 'pending' is part of the UPDATE, so check and write are one statement. Accepting an
// event changes 1 row; rejecting it afterwards changes 0 and ends in the error below, with the
// first decision kept.
Status mark_edge_change_event(Connection& conn, std::string_view id, ReviewDecision decision,
                              const std::optional<std::string>& reviewer) {
  if (auto s = conn.execute(
          "UPDATE edge_change_event SET user_action = ?1, reviewed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
          "reviewer = ?2 WHERE id = ?3 AND user_action = 'pending'",
          decision_text(decision), reviewer, id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) {
    return fail(QuorvaneError::not_found(fmt::format("edge_change_event not found or already reviewed: {}", id)));
  }
  return {};
}

}  // namespace quorvane::db::edge_change_event
