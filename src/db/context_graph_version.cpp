/*
 * Keeps one random number per project that the database replaces when the project's graph is
 * written, so a reader can tell a stale copy by comparing two values. Unlike the journal, it says
 * that something changed but not what. Node and mapping triggers come from project_stamp, while
 * edge triggers are built here because an edge reaches its project through its end nodes. Versions
 * have no order and may be negative, so compare them for equality only.
 */
#include "db/context_graph_version.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/project_stamp.h"
#include "db/schema_triggers.h"

namespace quorvane::db::context_graph_version {

namespace {

std::string stamp_sql() {
  using project_stamp::project_stamp_triggers;
  // The table comes first because the statements after it use it. The closing insert gives a
  // version to projects that already held nodes or mappings, and its NOT EXISTS keeps existing
  // versions at later openings. Edges need no test there, since a project touched by an edge has a
  // node.
  return R"sql(CREATE TABLE IF NOT EXISTS context_graph_version (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL
);
)sql" + project_stamp_triggers("context_graph_version", "context_node", "trg_context_graph_version_node") +
         project_stamp_triggers("context_graph_version", "file_mapping", "trg_context_graph_version_mapping") +
         R"sql(INSERT INTO context_graph_version (project_id, version)
    SELECT p.id, random() FROM project p
    WHERE (EXISTS (SELECT 1 FROM context_node n WHERE n.project_id = p.id)
           OR EXISTS (SELECT 1 FROM file_mapping m WHERE m.project_id = p.id))
      AND NOT EXISTS (SELECT 1 FROM context_graph_version v WHERE v.project_id = p.id);
)sql";
}

// Edges carry no project: their triggers renew the rows of the projects of their ends. Each end
// is found by its key and each project renewed once, compared with the ends before it: an IN
// list would have SQLite open and close a temporary table on every row the trigger fires for.
std::string renew_projects_of(std::initializer_list<std::string_view> ends) {
  std::string sql;
  std::vector<std::string_view> before;
  for (std::string_view end : ends) {
    sql += fmt::format(
        "    UPDATE context_graph_version SET version = random()\n"
        "        WHERE project_id = (SELECT project_id FROM context_node WHERE id = {})",
        end);
    // For ends in A, B, A, B only the first two updates change a row. An end without a node
    // matches no project, and a project without a version row gets none here.
    for (std::string_view earlier : before) {
      sql += fmt::format("\n            AND project_id IS NOT (SELECT project_id FROM context_node WHERE id = {})",
                         earlier);
    }
    sql += ";\n";
    before.push_back(end);
  }
  return sql;
}

// The update trigger has no WHEN, so a change of confidence alone also renews the version, though
// it adds nothing to the journal. The old ends cover projects the edge has left.
std::vector<schema_triggers::TriggerText> edge_triggers() {
  return {
      {"trg_context_graph_version_edge_insert",
       "CREATE TRIGGER trg_context_graph_version_edge_insert AFTER INSERT ON context_edge BEGIN\n" +
           renew_projects_of({"NEW.source_node_id", "NEW.target_node_id"}) + "END"},
      {"trg_context_graph_version_edge_update",
       "CREATE TRIGGER trg_context_graph_version_edge_update AFTER UPDATE ON context_edge BEGIN\n" +
           renew_projects_of({"NEW.source_node_id", "NEW.target_node_id", "OLD.source_node_id", "OLD.target_node_id"}) +
           "END"},
      {"trg_context_graph_version_edge_delete",
       "CREATE TRIGGER trg_context_graph_version_edge_delete AFTER DELETE ON context_edge BEGIN\n" +
           renew_projects_of({"OLD.source_node_id", "OLD.target_node_id"}) + "END"},
  };
}

}  // namespace

Status ensure_context_graph_version(Connection& conn) {
  if (auto s = exec_atomically(conn, stamp_sql()); !s) return s;
  return schema_triggers::ensure_triggers(conn, edge_triggers());
}

// None means the project has no version row, since the column itself cannot be NULL.
Result<std::optional<int64_t>> read_context_graph_version(Connection& conn, std::string_view project_id) {
  return conn.query_optional_int64("SELECT version FROM context_graph_version WHERE project_id = ?1", project_id);
}

}  // namespace quorvane::db::context_graph_version
