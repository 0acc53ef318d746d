#include "db/context_graph_version.h"

#include <string>

#include "db/project_stamp.h"

namespace quorvane::db::context_graph_version {

namespace {

// Edges carry no project: their triggers renew the rows of the projects of both ends.
std::string stamp_sql() {
  using project_stamp::project_stamp_triggers;
  return R"sql(CREATE TABLE IF NOT EXISTS context_graph_version (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL
);
)sql" + project_stamp_triggers("context_graph_version", "context_node", "trg_context_graph_version_node") +
         project_stamp_triggers("context_graph_version", "file_mapping", "trg_context_graph_version_mapping") +
         R"sql(CREATE TRIGGER IF NOT EXISTS trg_context_graph_version_edge_insert AFTER INSERT ON context_edge BEGIN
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
INSERT INTO context_graph_version (project_id, version)
    SELECT p.id, random() FROM project p
    WHERE (EXISTS (SELECT 1 FROM context_node n WHERE n.project_id = p.id)
           OR EXISTS (SELECT 1 FROM file_mapping m WHERE m.project_id = p.id))
      AND NOT EXISTS (SELECT 1 FROM context_graph_version v WHERE v.project_id = p.id);
)sql";
}

}  // namespace

Status ensure_context_graph_version(Connection& conn) { return exec_atomically(conn, stamp_sql()); }

Result<std::optional<int64_t>> read_context_graph_version(Connection& conn, std::string_view project_id) {
  return conn.query_optional_int64("SELECT version FROM context_graph_version WHERE project_id = ?1", project_id);
}

}  // namespace quorvane::db::context_graph_version
