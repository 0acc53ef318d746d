/*
 * Stores the context nodes of a workspace, with a content scan standing in front of the writes
 * that carry content. Create scans, inserts and reads back; update reads the current node, scans
 * new content, rewrites the row and reads back. Reads share one column list and one row mapper. A
 * refused scan returns before the insert or update statement, so the table stays as it was.
 */
#include "db/workspace_context_node.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/sanitizer.h"
#include "db/util.h"
#include "logging/log.h"

namespace quorvane::db::workspace_context_node {

namespace {

using text::sanitizer::SanitizerVerdict;

// Callers append their own WHERE and ORDER BY. The eight columns stand in the order row_to_node
// reads them by index, 0 to 7; a column added or moved here needs the same change there.
constexpr std::string_view kWorkspaceNodeColumns =
    "SELECT id, workspace_id, kind, scope_label, content, rationale, created_at, updated_at "
    "FROM workspace_context_node";

QuorvaneError workspace_node_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("workspace context node not found: {}", id));
}

// Blocked content refuses the write; suspicious content is stored with a warning naming
// `subject` (ids only, never the content).
Status scan_workspace_node_content(std::string_view content, const logging::Field& subject) {
  // Three outcomes: Blocked becomes an error carrying the scan's reason, Suspicious logs and falls
  // through to success, and any other verdict succeeds silently.
  auto verdict = text::sanitizer::scan_for_injection(content);
  if (verdict.kind == SanitizerVerdict::Kind::Blocked) return fail(QuorvaneError::content_blocked(verdict.reason));
  if (verdict.kind == SanitizerVerdict::Kind::Suspicious) {
    logging::warn("workspace context node content flagged Suspicious by sanitizer (persisting anyway)",
                  {subject, {"reason", verdict.reason}});
  }
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const WorkspaceContextNode& node) {
  // Starting from a fresh object drops whatever `out` held, and ordered_json keeps the keys in the
  // order they are assigned below.
  out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["workspace_id"] = node.workspace_id;
  out["kind"] = node.kind;
  out["scope_label"] = node.scope_label;
  out["content"] = node.content;
  out["rationale"] = node.rationale;
  out["created_at"] = node.created_at;
  out["updated_at"] = node.updated_at;
}

Result<WorkspaceContextNode> row_to_node(const Statement& row) {
  WorkspaceContextNode n;
  Status s;
  // Reading stops at the first column that fails, leaving its error in `s`; the half-filled node
  // is then discarded.
  if (!(s = take(row.text(0), n.id)) || !(s = take(row.text(1), n.workspace_id)) || !(s = take(row.text(2), n.kind)) ||
      !(s = take(row.text(3), n.scope_label)) || !(s = take(row.text(4), n.content)) ||
      !(s = take(row.text(5), n.rationale)) || !(s = take(row.text(6), n.created_at)) ||
      !(s = take(row.text(7), n.updated_at))) {
    return fail(s.error());
  }
  return n;
}

// The id is bound as ?1 and never formatted into the SQL; only the fixed column list goes through
// fmt. An empty result is turned into the not-found error here, so update inherits it from its
// first read.
Result<WorkspaceContextNode> get_workspace_context_node(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, fmt::format("{} WHERE id = ?1", kWorkspaceNodeColumns), row_to_node, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(workspace_node_not_found(id));
  return std::move(rows->front());
}

Result<std::vector<WorkspaceContextNode>> list_workspace_context_nodes(Connection& conn, std::string_view workspace_id) {
  return read_rows(conn, fmt::format("{} WHERE workspace_id = ?1 ORDER BY created_at, id", kWorkspaceNodeColumns),
                   row_to_node, workspace_id);
}

Result<WorkspaceContextNode> create_workspace_context_node(Connection& conn, std::string_view workspace_id,
                                                           std::string_view kind, std::string_view scope_label,
                                                           std::string_view content, std::string_view rationale) {
  // The node has no id yet, so the warning names the workspace instead. Scanning first also means
  // a refused create does not generate an id.
  if (auto scanned = scan_workspace_node_content(content, {"workspace_id", std::string(workspace_id)}); !scanned) {
    return fail(scanned.error());
  }
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto inserted = conn.execute(
          "INSERT INTO workspace_context_node (id, workspace_id, kind, scope_label, content, rationale) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          *id, workspace_id, kind, scope_label, content, rationale);
      !inserted) {
    return fail(inserted.error());
  }
  return get_workspace_context_node(conn, *id);
}

// The current row is read first, both to report a missing node before any scan and to supply the
// values for absent arguments.
Result<WorkspaceContextNode> update_workspace_context_node(Connection& conn, std::string_view id,
                                                           const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& scope_label,
                                                           const std::optional<std::string>& content,
                                                           const std::optional<std::string>& rationale) {
  auto current = get_workspace_context_node(conn, id);
  if (!current) return current;
  // Only newly given content is scanned; a change of kind or label alone neither rescans the
  // stored text nor repeats its warning. An empty string counts as given, so it is scanned and
  // stored.
  if (content) {
    if (auto scanned = scan_workspace_node_content(*content, {"node_id", std::string(id)}); !scanned) {
      return fail(scanned.error());
    }
  }
  // All four columns are written, whichever were given. With only kind set to "spec", the label,
  // content and rationale read above are written back beside it.
  if (auto updated = conn.execute(
          "UPDATE workspace_context_node SET kind = ?1, scope_label = ?2, content = ?3, rationale = ?4, "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?5",
          kind.value_or(current->kind), scope_label.value_or(current->scope_label),
          content.value_or(current->content), rationale.value_or(current->rationale), id);
      !updated) {
    return fail(updated.error());
  }
  return get_workspace_context_node(conn, id);
}

Status delete_workspace_context_node(Connection& conn, std::string_view id) {
  if (auto deleted = conn.execute("DELETE FROM workspace_context_node WHERE id = ?1", id); !deleted) return deleted;
  // Deleting an absent row is no SQL error, so the change count of the statement just run is what
  // tells a missing node. No other write may come between the two.
  if (conn.changes() == 0) return fail(workspace_node_not_found(id));
  return {};
}

}  // namespace quorvane::db::workspace_context_node
