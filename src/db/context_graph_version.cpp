#include "db/context_graph_version.h"

namespace quorvane::db::context_graph_version {

namespace {

// Inserts and updates upsert the row of the project written to; deletes only update it, because
// when a project's deletion cascades to its nodes and mappings the row may already be gone.
// Edges carry no project: the rows of the projects of both ends are renewed.
constexpr std::string_view kStampSql = R"sql(CREATE TABLE IF NOT EXISTS context_graph_version (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_node_insert AFTER INSERT ON context_node BEGIN
    INSERT INTO context_graph_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_node_update AFTER UPDATE ON context_node BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id = OLD.project_id;
    INSERT INTO context_graph_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_node_delete AFTER DELETE ON context_node BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id = OLD.project_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_edge_insert AFTER INSERT ON context_edge BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id IN
        (SELECT project_id FROM context_node WHERE id IN (NEW.source_node_id, NEW.target_node_id));
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_edge_update AFTER UPDATE ON context_edge BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id IN
        (SELECT project_id FROM context_node
         WHERE id IN (OLD.source_node_id, OLD.target_node_id, NEW.source_node_id, NEW.target_node_id));
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_edge_delete AFTER DELETE ON context_edge BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id IN
        (SELECT project_id FROM context_node WHERE id IN (OLD.source_node_id, OLD.target_node_id));
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_mapping_insert AFTER INSERT ON file_mapping BEGIN
    INSERT INTO context_graph_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_mapping_update AFTER UPDATE ON file_mapping BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id = OLD.project_id;
    INSERT INTO context_graph_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_mapping_delete AFTER DELETE ON file_mapping BEGIN
    UPDATE context_graph_version SET version = random() WHERE project_id = OLD.project_id;
END;
INSERT INTO context_graph_version (project_id, version)
    SELECT p.id, random() FROM project p
    WHERE (EXISTS (SELECT 1 FROM context_node n WHERE n.project_id = p.id)
           OR EXISTS (SELECT 1 FROM file_mapping m WHERE m.project_id = p.id))
      AND NOT EXISTS (SELECT 1 FROM context_graph_version v WHERE v.project_id = p.id);
)sql";

}  // namespace

Status ensure_context_graph_version(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto s = conn.exec(kStampSql); !s) return s;
  return tx->commit();
}

Result<std::optional<int64_t>> read_context_graph_version(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT version FROM context_graph_version WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto version = stmt->int64(0);
  if (!version) return fail(version.error());
  return std::optional<int64_t>(*version);
}

}  // namespace quorvane::db::context_graph_version
