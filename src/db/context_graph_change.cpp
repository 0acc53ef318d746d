#include "db/context_graph_change.h"

#include <fmt/format.h>

namespace quorvane::db::context_graph_change {

namespace {

// A node's content is read when it is delivered, never kept: only the columns a graph copy
// holds make a node change. An edge's review fields (confidence, signals) do not either.
constexpr std::string_view kJournalSql = R"sql(CREATE TABLE IF NOT EXISTS context_graph_change (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    row_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_context_graph_change_project ON context_graph_change(project_id, seq);
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'context_graph_change', (random() & 281474976710655) + 1
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'context_graph_change');
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_prune AFTER INSERT ON context_graph_change
    WHEN NEW.seq % 1024 = 0 BEGIN
    DELETE FROM context_graph_change WHERE seq <= NEW.seq - {kept};
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_node_insert AFTER INSERT ON context_node BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 1, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_node_update AFTER UPDATE ON context_node
    WHEN OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id OR OLD.type IS NOT NEW.type
      OR OLD.scope_level IS NOT NEW.scope_level OR OLD.scope_name IS NOT NEW.scope_name
      OR OLD.active IS NOT NEW.active OR OLD.created_at IS NOT NEW.created_at BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT OLD.project_id, 1, OLD.id WHERE OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id;
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 1, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_node_delete AFTER DELETE ON context_node BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (OLD.project_id, 1, OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_mapping_insert AFTER INSERT ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 2, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_mapping_update AFTER UPDATE ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT OLD.project_id, 2, OLD.id WHERE OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id;
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 2, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_mapping_delete AFTER DELETE ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (OLD.project_id, 2, OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_edge_insert AFTER INSERT ON context_edge BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT DISTINCT project_id, 3, NEW.id FROM context_node WHERE id IN (NEW.source_node_id, NEW.target_node_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_edge_update AFTER UPDATE ON context_edge
    WHEN OLD.id IS NOT NEW.id OR OLD.source_node_id IS NOT NEW.source_node_id
      OR OLD.target_node_id IS NOT NEW.target_node_id OR OLD.relationship IS NOT NEW.relationship
      OR OLD.created_at IS NOT NEW.created_at BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT DISTINCT project_id, 3, OLD.id FROM context_node
        WHERE id IN (OLD.source_node_id, OLD.target_node_id) AND OLD.id IS NOT NEW.id;
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT DISTINCT project_id, 3, NEW.id FROM context_node
        WHERE id IN (OLD.source_node_id, OLD.target_node_id, NEW.source_node_id, NEW.target_node_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_change_edge_delete AFTER DELETE ON context_edge BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT DISTINCT project_id, 3, OLD.id FROM context_node WHERE id IN (OLD.source_node_id, OLD.target_node_id);
END;
)sql";

}  // namespace

Status ensure_context_graph_change(Connection& conn) {
  std::string sql(kJournalSql);
  const std::string marker = "{kept}";
  sql.replace(sql.find(marker), marker.size(), std::to_string(kKeptChanges));
  return exec_atomically(conn, sql);
}

Result<std::optional<int64_t>> position(Connection& conn) {
  auto stmt = conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'context_graph_change'");
  if (!stmt) return std::optional<int64_t>{};  // no table with a sequence at all
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>{};
  return stmt->optional_int64(0);
}

Result<std::vector<Change>> changes_since(Connection& conn, std::string_view project_id, int64_t after,
                                          std::size_t limit) {
  auto stmt = conn.prepare(
      "SELECT seq, kind, row_id FROM context_graph_change WHERE project_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id, after, static_cast<int64_t>(limit)); !bound) return fail(bound.error());
  std::vector<Change> changes;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return changes;
    Change change;
    int64_t kind = 0;
    if (auto s = take(stmt->int64(0), change.seq); !s) return fail(s.error());
    if (auto s = take(stmt->int64(1), kind); !s) return fail(s.error());
    if (auto s = take(stmt->text(2), change.row_id); !s) return fail(s.error());
    if (kind < 1 || kind > 3) return fail(QuorvaneError::database(fmt::format("unknown graph change kind {}", kind)));
    change.kind = static_cast<ChangeKind>(kind);
    changes.push_back(std::move(change));
  }
}

Result<bool> complete_since(Connection& conn, int64_t after) {
  auto oldest = conn.query_optional_int64("SELECT min(seq) FROM context_graph_change");
  if (!oldest) return fail(oldest.error());
  if (*oldest) return **oldest <= after + 1;
  auto end = position(conn);
  if (!end) return fail(end.error());
  return !*end || **end <= after;
}

}  // namespace quorvane::db::context_graph_change
