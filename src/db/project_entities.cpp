/*
 * Answers two questions about a project from the main database: whether a given entity belongs to
 * it, and which entities it holds now. The first looks up a query by entity type in a table; the
 * second gathers all types with one UNION ALL. The two follow the same ownership paths, so a new
 * entity type or a changed path has to be entered in both.
 */
#include "db/project_entities.h"

#include <nlohmann/json.hpp>

namespace quorvane::db::project_entities {

namespace {

// The ownership test of each entity type: the query that finds the entity in the project.
struct EntityOwnershipTest {
  std::string_view entity_type;
  std::string_view sql;  // ?1 the entity id, ?2 the project id; empty: the id is the project's own
};

constexpr EntityOwnershipTest kEntityOwnershipTests[] = {
    {"project", ""},
    {"constraint", ""},
    {"phase", "SELECT 1 FROM phase WHERE id = ?1 AND project_id = ?2"},
    {"task", "SELECT 1 FROM task t JOIN phase p ON p.id = t.phase_id WHERE t.id = ?1 AND p.project_id = ?2"},
    {"decision", "SELECT 1 FROM decision_log WHERE id = ?1 AND project_id = ?2"},
    {"hook", "SELECT 1 FROM hook WHERE id = ?1 AND project_id = ?2"},
    {"context_node", "SELECT 1 FROM context_node WHERE id = ?1 AND project_id = ?2"},
    // An edge belongs to the project of its source node.
    {"context_edge",
     "SELECT 1 FROM context_edge e JOIN context_node n ON n.id = e.source_node_id WHERE e.id = ?1 AND n.project_id = "
     "?2"},
    {"file_mapping", "SELECT 1 FROM file_mapping WHERE id = ?1 AND project_id = ?2"},
};

}  // namespace

// The first entry with the type decides. A type that is not in the table gives false and not an
// error, so an error here means the query itself failed.
Result<bool> entity_owned_by_project(Connection& main_db, std::string_view entity_type, std::string_view entity_id,
                                     std::string_view project_id) {
  for (const auto& test : kEntityOwnershipTests) {
    if (test.entity_type != entity_type) continue;
    if (test.sql.empty()) return entity_id == project_id;
    return main_db.query_exists(test.sql, entity_id, project_id);
  }
  return false;
}

Result<ProjectEntities> list_project_entities(Connection& main_db, std::string_view project_id) {
  // ?1 is the project id throughout, so one bind serves all branches. The first two have no FROM
  // and yield a row even for an unknown project, whose name is then NULL. For an edge the target
  // node is joined only for its name; the project filter looks at the source.
  auto stmt = main_db.prepare(
      "SELECT 'project', ?1, (SELECT name FROM project WHERE id = ?1) UNION ALL SELECT 'constraint', ?1, NULL "
      "UNION ALL SELECT 'phase', id, name FROM phase WHERE project_id = ?1 "
      "UNION ALL SELECT 'task', t.id, t.name FROM task t JOIN phase p ON p.id = t.phase_id WHERE p.project_id = ?1 "
      "UNION ALL SELECT 'decision', id, decision FROM decision_log WHERE project_id = ?1 "
      "UNION ALL SELECT 'hook', id, name FROM hook WHERE project_id = ?1 "
      "UNION ALL SELECT 'context_node', id, name FROM context_node WHERE project_id = ?1 "
      "UNION ALL SELECT 'context_edge', e.id, n.name || ' \u2192 ' || t.name FROM context_edge e "
      "JOIN context_node n ON n.id = e.source_node_id JOIN context_node t ON t.id = e.target_node_id "
      "WHERE n.project_id = ?1 "
      "UNION ALL SELECT 'file_mapping', id, glob_pattern FROM file_mapping WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return std::unexpected(bound.error());
  ProjectEntities entities;
  nlohmann::json pairs = nlohmann::json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto type = stmt->text(0);
    if (!type) return std::unexpected(type.error());
    auto id = stmt->text(1);
    if (!id) return std::unexpected(id.error());
    auto name = stmt->optional_text(2);
    if (!name) return std::unexpected(name.error());
    // Copies the type and id, because the next statement moves them away; the order of the two
    // matters. An entity with a NULL name gets a pair but no entry here.
    if (*name) entities.names.emplace(std::pair{*type, *id}, std::move(**name));
    pairs.push_back(nlohmann::json::array({std::move(*type), std::move(*id)}));
  }
  // A project p1 with one phase f1 gives [["project","p1"],["constraint","p1"],["phase","f1"]].
  entities.pairs_json = pairs.dump();
  return entities;
}

}  // namespace quorvane::db::project_entities
