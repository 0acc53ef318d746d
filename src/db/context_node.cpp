/*
 * Reads, checks and writes the rows of context_node and converts them to and from JSON. Full reads
 * go through read_all, which joins kSelectColumns with a tail and has row_to_context_node decode
 * the rows. Create and update check the type, scope level and content before they write, then read
 * the row back so the caller gets what the table now holds. The architecture overview is an
 * ordinary project-level node, found by its reserved name and written through the same two
 * functions. Nothing is kept between calls: the only state is the table behind the caller's
 * connection.
 */
#include "db/context_node.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pagination.h"
#include "text/sanitizer.h"
#include "text/unicode_text.h"
#include "db/json_record.h"
#include "db/util.h"
#include "logging/log.h"

namespace quorvane::db::context_node {

namespace {

namespace pagination = db::pagination;
using text::sanitizer::SanitizerVerdict;

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("context_node not found: {}", id));
}

// The tail is pasted straight after "FROM context_node", so it must begin with a space. It becomes
// SQL text, so callers keep it constant and pass values as args, which fill ?1, ?2 and so on in
// order.
template <typename... Args>
Result<std::vector<ContextNode>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{}{}", kSelectColumns, tail), row_to_context_node, args...);
}

// The scan's verdict as a result: Blocked refuses, Suspicious is only logged by the caller.
Result<SanitizerVerdict> scan(std::string_view content) {
  auto verdict = text::sanitizer::scan_for_injection(content);
  // Both writers call this before their SQL statement, so a refusal here leaves the table as it
  // was.
  if (verdict.kind == SanitizerVerdict::Kind::Blocked) return fail(QuorvaneError::content_blocked(verdict.reason));
  return verdict;
}

// One template serves both JSON kinds: ordered_json keeps the order of the assignments below,
// while plain json sorts its keys. The key names must stay the ones context_node_from_json looks
// up, or a written record can't be read back.
template <typename Json>
void write_json(Json& out, const ContextNode& n) {
  // Both branches are spelled as Json because the conditional needs one type; an absent value thus
  // becomes an explicit null and the key is still written.
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  out = Json::object();
  out["id"] = n.id;
  out["project_id"] = n.project_id;
  out["name"] = n.name;
  out["type"] = n.type;
  out["scope_level"] = n.scope_level;
  out["scope_name"] = n.scope_name;
  out["content"] = n.content;
  out["active"] = n.active;
  out["phase_id"] = optional(n.phase_id);
  out["task_id"] = optional(n.task_id);
  out["created_at"] = n.created_at;
  out["updated_at"] = n.updated_at;
}

}  // namespace

// nlohmann finds these overloads through the argument's namespace, so they must stay beside
// ContextNode for a node to convert to JSON implicitly.
void to_json(nlohmann::ordered_json& out, const ContextNode& node) { write_json(out, node); }
void to_json(nlohmann::json& out, const ContextNode& node) { write_json(out, node); }

Result<ContextNode> context_node_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "ContextNode"); !s) return fail(s.error());
  ContextNode node;
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  auto optional_text = [&](std::string_view key, std::optional<std::string>& field) {
    return json_record::read_optional_text(value, key, field);
  };
  Status s;
  // Each read leaves its status in s and the first failure ends the chain, so the error reported
  // is that of the first bad field in record order.
  if (!(s = text("id", node.id)) || !(s = text("project_id", node.project_id)) || !(s = text("name", node.name)) ||
      !(s = text("type", node.type)) || !(s = text("scope_level", node.scope_level)) ||
      !(s = text("scope_name", node.scope_name)) || !(s = text("content", node.content))) {
    return fail(s.error());
  }
  auto active = value.find("active");
  if (active == value.end()) return fail(QuorvaneError::serialization("missing field `active`"));
  // The type is tested first because get<bool>() throws on any other kind of value, and this
  // function reports errors as results. A number such as 1 is therefore refused, not taken as
  // true.
  if (!active->is_boolean()) {
    return fail(QuorvaneError::serialization(
        fmt::format("invalid type for `active`: {}, expected a boolean", active->type_name())));
  }
  node.active = active->get<bool>();
  if (!(s = optional_text("phase_id", node.phase_id)) || !(s = optional_text("task_id", node.task_id)) ||
      !(s = text("created_at", node.created_at)) || !(s = text("updated_at", node.updated_at))) {
    return fail(s.error());
  }
  return node;
}

Result<ContextNode> parse_context_node(std::string_view text) {
  // The key list lets the parser refuse a repeated key while it still sees the text; a finished
  // JSON object holds one value per key and could no longer show it. A key added to the record
  // belongs here as well as in context_node_from_json.
  auto value = json_record::parse_record_json(
      text, {"id", "project_id", "name", "type", "scope_level", "scope_name", "content", "active", "phase_id",
             "task_id", "created_at", "updated_at"});
  if (!value) return fail(value.error());
  return context_node_from_json(*value);
}

Result<ContextNode> row_to_context_node(const Statement& row) {
  ContextNode n;
  int64_t active = 0;
  Status s;
  // The indexes are positions in kSelectColumns, 0 for id up to 11 for updated_at. Moving or
  // adding a column there means renumbering here, since most neighbours are text and a swap would
  // go unnoticed.
  if (!(s = take(row.text(0), n.id)) || !(s = take(row.text(1), n.project_id)) || !(s = take(row.text(2), n.name)) ||
      !(s = take(row.text(3), n.type)) || !(s = take(row.text(4), n.scope_level)) ||
      !(s = take(row.text(5), n.scope_name)) || !(s = take(row.text(6), n.content)) ||
      !(s = take(row.int64(7), active)) || !(s = take(row.optional_text(8), n.phase_id)) ||
      !(s = take(row.optional_text(9), n.task_id)) || !(s = take(row.text(10), n.created_at)) ||
      !(s = take(row.text(11), n.updated_at))) {
    return fail(s.error());
  }
  // SQLite has no boolean storage type, so the flag comes as an integer; any value but 0 counts as
  // active.
  n.active = active != 0;
  return n;
}

Result<ContextNode> get_context_node(Connection& conn, std::string_view id) {
  auto nodes = read_all(conn, " WHERE id = ?1", id);
  if (!nodes) return fail(nodes.error());
  // No row is an error here, unlike in get_by_id_scoped, where it is an empty optional. Create and
  // update rely on this function for their final read.
  if (nodes->empty()) return fail(not_found(id));
  return std::move(nodes->front());
}

Result<std::optional<ContextNode>> get_by_id_scoped(Connection& conn, std::string_view project_id,
                                                    std::string_view id) {
  // The project is part of the condition, so a node of another project gives the same empty answer
  // as an id that doesn't exist.
  auto nodes = read_all(conn, " WHERE id = ?1 AND project_id = ?2 LIMIT 1", id, project_id);
  if (!nodes) return fail(nodes.error());
  if (nodes->empty()) return std::optional<ContextNode>{};
  return std::optional<ContextNode>(std::move(nodes->front()));
}

Result<std::vector<ContextNode>> list_context_nodes(Connection& conn, std::string_view project_id) {
  // The id breaks ties between nodes with the same created_at, which keeps the order the same from
  // one call to the next.
  return read_all(conn, " WHERE project_id = ?1 ORDER BY created_at, id", project_id);
}

Result<std::vector<std::pair<std::string, bool>>> list_node_active_flags(Connection& conn, std::string_view project_id) {
  // This select has two columns, so it needs its own row reader: row_to_context_node would ask for
  // columns up to 11. The ORDER BY repeats that of list_context_nodes so the two lists line up.
  return read_rows(
      conn, "SELECT id, active FROM context_node WHERE project_id = ?1 ORDER BY created_at, id",
      [](const Statement& row) -> Result<std::pair<std::string, bool>> {
        auto id = row.text(0);
        if (!id) return fail(id.error());
        auto active = row.int64(1);
        if (!active) return fail(active.error());
        return std::pair<std::string, bool>(std::move(*id), *active != 0);
      },
      project_id);
}

Result<std::vector<ContextNode>> list_context_nodes_paginated(Connection& conn, std::string_view project_id,
                                                              uint32_t limit, const std::optional<std::string>& cursor) {
  // The helper supplies the tail and the values to bind, so the lambda is generic and just
  // forwards them to read_all. With a limit of 20 up to 21 nodes come back; the extra one shows
  // that another page follows.
  return pagination::read_newest_first_page(
      "project_id", project_id, limit, cursor,
      [&](std::string_view tail, const auto&... args) { return read_all(conn, tail, args...); });
}

std::string page_cursor(const ContextNode& node) { return pagination::format_cursor(node.created_at, node.id); }

Result<std::vector<ContextNode>> list_context_nodes_by_scope(Connection& conn, std::string_view project_id,
                                                             std::string_view scope_level, std::string_view scope_name) {
  return read_all(conn, " WHERE project_id = ?1 AND scope_level = ?2 AND scope_name = ?3 ORDER BY created_at, id",
                  project_id, scope_level, scope_name);
}

Result<std::optional<std::string>> find_context_node_id_by_name(Connection& conn, std::string_view project_id,
                                                                std::string_view name) {
  // Several project-level nodes may share a name; the oldest answers, so the choice is stable.
  return conn.query_optional_text(
      "SELECT id FROM context_node WHERE project_id = ?1 AND name = ?2 AND scope_level = 'project' "
      "AND scope_name = '' ORDER BY created_at, id LIMIT 1",
      project_id, name);
}

Result<std::optional<std::string>> find_any_context_node_id_by_name(Connection& conn, std::string_view project_id,
                                                                    std::string_view name) {
  // Without the scope conditions of find_context_node_id_by_name, a feature node can answer here
  // if it is older than a project-level node of the same name.
  return conn.query_optional_text(
      "SELECT id FROM context_node WHERE project_id = ?1 AND name = ?2 ORDER BY created_at, id LIMIT 1", project_id,
      name);
}

// The comparison is exact, so "Rule" or an empty text is refused too.
Status validate_type(std::string_view type) {
  if (type == "rule" || type == "spec" || type == "standard") return {};
  return fail(QuorvaneError::invalid(
      fmt::format("invalid context_node type '{}': must be rule, spec, or standard", type)));
}

Status validate_scope_level(std::string_view scope_level) {
  if (scope_level == "project" || scope_level == "domain" || scope_level == "feature") return {};
  return fail(QuorvaneError::invalid(
      fmt::format("invalid scope_level '{}': must be project, domain, or feature", scope_level)));
}

Result<ContextNode> create_context_node(Connection& conn, const NewContextNode& node) {
  if (auto s = validate_type(node.type); !s) return fail(s.error());
  if (auto s = validate_scope_level(node.scope_level); !s) return fail(s.error());
  auto verdict = scan(node.content);
  if (!verdict) return fail(verdict.error());
  if (verdict->kind == SanitizerVerdict::Kind::Suspicious) {
    logging::warn("context_node create: content flagged Suspicious by sanitizer (persisting anyway)",
                  {{"project_id", std::string(node.project_id)},
                   {"name", std::string(node.name)},
                   {"node_type", std::string(node.type)},
                   {"reason", verdict->reason}});
  }
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  // The active flag and both timestamps are left to the column defaults, which is why the new row
  // is read back below instead of being built from the arguments.
  if (auto s = conn.execute(
          "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content, phase_id, task_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          *id, node.project_id, node.name, node.type, node.scope_level, node.scope_name, node.content, node.phase_id,
          node.task_id);
      !s) {
    return fail(s.error());
  }
  return get_context_node(conn, *id);
}

Result<ContextNode> update_context_node(Connection& conn, std::string_view id, const ContextNodeUpdate& update) {
  // The given fields are checked before the node is looked up, so a bad type on an unknown id
  // reports the type, not the missing node.
  if (update.type) {
    if (auto s = validate_type(*update.type); !s) return fail(s.error());
  }
  if (update.scope_level) {
    if (auto s = validate_scope_level(*update.scope_level); !s) return fail(s.error());
  }
  if (update.content) {
    auto verdict = scan(*update.content);
    if (!verdict) return fail(verdict.error());
    if (verdict->kind == SanitizerVerdict::Kind::Suspicious) {
      logging::warn("context_node update: content flagged Suspicious by sanitizer (persisting anyway)",
                    {{"node_id", std::string(id)}, {"reason", verdict->reason}});
    }
  }
  auto current = get_context_node(conn, id);
  if (!current) return fail(current.error());
  // Only the given fields are taken from the update; the stored content is never copied when
  // a new one is given.
  const std::string& name = update.name ? *update.name : current->name;
  // These references bind to the string in update or in current without copying it, so both
  // objects must outlive the execute call below.
  const std::string& type = update.type ? *update.type : current->type;
  const std::string& scope_level = update.scope_level ? *update.scope_level : current->scope_level;
  const std::string& scope_name = update.scope_name ? *update.scope_name : current->scope_name;
  const std::string& content = update.content ? *update.content : current->content;
  const bool active = update.active.value_or(current->active);
  // The test is on the outer optional only. If the stored phase is "p1", an absent update keeps
  // "p1", an outer value holding nullopt binds NULL and clears it, and one holding "p2" replaces
  // it.
  const std::optional<std::string>& phase_id = update.phase_id ? *update.phase_id : current->phase_id;
  const std::optional<std::string>& task_id = update.task_id ? *update.task_id : current->task_id;
  // The statement writes these columns whether or not they were given, putting back the values
  // read above. A write by someone else between the read and this line would be undone, so the
  // caller's lock must cover both. updated_at moves even when the update is empty.
  if (auto s = conn.execute(
          "UPDATE context_node SET name = ?1, type = ?2, scope_level = ?3, scope_name = ?4, content = ?5, "
          "active = ?6, phase_id = ?7, task_id = ?8, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
          "WHERE id = ?9",
          name, type, scope_level, scope_name, content, static_cast<int64_t>(active ? 1 : 0), phase_id, task_id, id);
      !s) {
    return fail(s.error());
  }
  return get_context_node(conn, id);
}

Status delete_context_node(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM context_node WHERE id = ?1", id); !s) return s;
  // Deleting an unknown id is no error to SQLite, so the row count tells. It must be read before
  // another statement on this connection replaces it.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Result<std::optional<std::string>> get_architecture_overview(Connection& conn, std::string_view project_id) {
  auto id = find_context_node_id_by_name(conn, project_id, kArchitectureOverviewName);
  if (!id) return fail(id.error());
  // The outer result holds a database error and the inner optional a missing node; only the first
  // is a failure. The active flag isn't consulted, so an inactive overview is returned as well.
  if (!*id) return std::optional<std::string>{};
  auto node = get_context_node(conn, **id);
  if (!node) return fail(node.error());
  auto trimmed = text::unicode_text::trim(node->content);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

Result<ContextNode> upsert_architecture_overview(Connection& conn, std::string_view project_id,
                                                 std::string_view content) {
  auto id = find_context_node_id_by_name(conn, project_id, kArchitectureOverviewName);
  if (!id) return fail(id.error());
  // Only the content is set on an existing node, so its other fields stay, apart from updated_at.
  // Either branch runs the content scan. Lookup and write are separate statements, so the lock
  // must span them, or two callers could each find nothing and create a node.
  if (*id) {
    ContextNodeUpdate update;
    update.content = std::string(content);
    return update_context_node(conn, **id, update);
  }
  return create_context_node(conn, NewContextNode{.project_id = project_id,
                                                  .name = kArchitectureOverviewName,
                                                  .type = "spec",
                                                  .scope_level = "project",
                                                  .scope_name = "",
                                                  .content = content});
}

Status check_node_in_project(Connection& conn, std::string_view project_id, std::string_view node_id) {
  // The EXISTS clause makes a missing project yield no row, just like a missing node. For a node
  // of project A checked against B, the query gives "A" and the call fails if B exists; if B
  // doesn't, there is no owner to compare and the call passes.
  auto owner = conn.query_optional_text(
      "SELECT project_id FROM context_node WHERE id = ?1 AND EXISTS (SELECT 1 FROM project WHERE id = ?2)", node_id,
      project_id);
  if (!owner) return fail(owner.error());
  if (*owner && **owner != project_id) {
    return fail(QuorvaneError::invalid(fmt::format("context node {} belongs to another project", node_id)));
  }
  return {};
}

}  // namespace quorvane::db::context_node
