/*
 * Stores and reads rows of the `project` table and converts them to and from JSON. Whole-row reads
 * share one column list and one row mapper, so a Project comes out the same whether it is fetched
 * by id, by token or in a list. Creation and update write first and then read the row back through
 * get_project, so callers receive what the database holds, including values filled in by SQL.
 * Database steps return a Result or Status, and the first failure ends the call.
 */
#include "db/project.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/pagination.h"
#include "db/json_record.h"
#include "db/util.h"

namespace quorvane::db::project {

namespace {

// The order is a contract with row_to_project, which reads by index: id is 0, active_task_id 8,
// report_hook_enabled 9, mcp_token 12. Adding or moving a column means changing both together. The
// text ends at the table name so that callers can append WHERE, ORDER BY or LIMIT.
constexpr std::string_view kColumns =
    "SELECT id, name, description, goal_statement, tech_stack, constraints, non_goals, agent_adapter_id, "
    "active_task_id, report_hook_enabled, created_at, updated_at, mcp_token FROM project";

// An SQL expression, so it is formatted into the statement text; bound as a parameter it would be
// stored as these literal characters. The result is UTC with milliseconds in fixed-width text, so
// comparing the strings compares the times.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

QuorvaneError project_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("project not found: {}", id));
}

QuorvaneError no_rows() { return QuorvaneError::database("Query returned no rows", SQLITE_DONE); }

// Runs a prepared, bound statement to the end, mapping every row; one bad row fails all.
Result<std::vector<Project>> collect(Statement& stmt) {
  std::vector<Project> projects;
  while (true) {
    // step() has three outcomes: an error, true with a row to read, and false once the rows are
    // used up. Only the last returns the list, so no rows gives an empty vector, not an error.
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return projects;
    auto project = row_to_project(stmt);
    if (!project) return fail(project.error());
    projects.push_back(std::move(*project));
  }
}

// The first row of a query with one text parameter, or none.
Result<std::optional<Project>> read_one(Connection& conn, std::string_view where, std::string_view arg) {
  auto stmt = conn.prepare(fmt::format("{} {}", kColumns, where));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, arg); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Project>{};
  // The mapper reads the statement's current row, so it has to run while `stmt` is alive and
  // before another step. Further matching rows are not looked at.
  auto project = row_to_project(*stmt);
  if (!project) return fail(project.error());
  return std::optional<Project>(std::move(*project));
}

// 32 random bytes, two hex characters each, make the 64-character token.
Result<std::string> new_token() { return util::random_token_hex(32); }

QuorvaneError reader_error(std::string message) {
  return QuorvaneError::serialization(fmt::format("project record: {}", message));
}

// Copies one required string. A key holding null fails as a wrong type, not as missing, while an
// empty string passes. `field` is assigned only after both checks.
Status read_text(const nlohmann::json& object, std::string_view key, std::string& field) {
  auto it = object.find(key);
  if (it == object.end()) return fail(reader_error(fmt::format("missing field `{}`", key)));
  if (!it->is_string()) return fail(reader_error(fmt::format("field `{}` must be a string", key)));
  field = it->get<std::string>();
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Project& p) {
  // Starting from a new object drops whatever `out` held. ordered_json keeps insertion order, so
  // the sequence of assignments below is the key order of the output.
  out = nlohmann::ordered_json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["description"] = p.description;
  out["goal_statement"] = p.goal_statement;
  out["tech_stack"] = p.tech_stack;
  out["constraints"] = p.constraints;
  out["non_goals"] = p.non_goals;
  out["agent_adapter_id"] = p.agent_adapter_id;
  out["active_task_id"] =
      p.active_task_id ? nlohmann::ordered_json(*p.active_task_id) : nlohmann::ordered_json(nullptr);
  out["report_hook_enabled"] = p.report_hook_enabled;
  out["created_at"] = p.created_at;
  out["updated_at"] = p.updated_at;
  out["mcp_token"] = p.mcp_token;
}

Result<Project> project_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(reader_error("expected an object"));
  Project p;
  Status status;
  // Each read is assigned to `status` and tested at once, and || stops at the first failure. The
  // error therefore names the first bad key in this order: with name and created_at both missing,
  // only name is reported.
  if (!(status = read_text(value, "id", p.id)) || !(status = read_text(value, "name", p.name)) ||
      !(status = read_text(value, "description", p.description)) ||
      !(status = read_text(value, "goal_statement", p.goal_statement)) ||
      !(status = read_text(value, "tech_stack", p.tech_stack)) ||
      !(status = read_text(value, "constraints", p.constraints)) ||
      !(status = read_text(value, "non_goals", p.non_goals)) ||
      !(status = read_text(value, "agent_adapter_id", p.agent_adapter_id)) ||
      !(status = read_text(value, "created_at", p.created_at)) ||
      !(status = read_text(value, "updated_at", p.updated_at)) ||
      !(status = read_text(value, "mcp_token", p.mcp_token))) {
    return fail(status.error());
  }
  if (auto it = value.find("active_task_id"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail(reader_error("field `active_task_id` must be a string or null"));
    p.active_task_id = it->get<std::string>();
  }
  if (auto it = value.find("report_hook_enabled"); it != value.end()) {
    if (!it->is_boolean()) return fail(reader_error("field `report_hook_enabled` must be a boolean"));
    p.report_hook_enabled = it->get<bool>();
  }
  return p;
}

Result<Project> parse_project(std::string_view text) {
  // A key added to to_json and project_from_json belongs in this list as well, or giving it twice
  // would not be refused. Parse failures get the same "project record: " prefix as field failures.
  auto value = json_record::parse_record_json(
      text, {"id", "name", "description", "goal_statement", "tech_stack", "constraints", "non_goals",
             "agent_adapter_id", "active_task_id", "report_hook_enabled", "created_at", "updated_at", "mcp_token"});
  if (!value) return fail(reader_error(value.error().message()));
  return project_from_json(*value);
}

std::string project_cursor(const Project& project) {
  return db::pagination::format_cursor(project.created_at, project.id);
}

Result<Project> row_to_project(const Statement& row) {
  Project p;
  int64_t flag = 0;
  Status status;
  // take() stores a column's value in the member or hands back its error, and || stops at the
  // first one. Column 8 is read as optional because a project may have no active task; the integer
  // flag needs a local since the member is a bool.
  if (!(status = take(row.text(0), p.id)) || !(status = take(row.text(1), p.name)) ||
      !(status = take(row.text(2), p.description)) || !(status = take(row.text(3), p.goal_statement)) ||
      !(status = take(row.text(4), p.tech_stack)) || !(status = take(row.text(5), p.constraints)) ||
      !(status = take(row.text(6), p.non_goals)) || !(status = take(row.text(7), p.agent_adapter_id)) ||
      !(status = take(row.optional_text(8), p.active_task_id)) || !(status = take(row.int64(9), flag)) ||
      !(status = take(row.text(10), p.created_at)) || !(status = take(row.text(11), p.updated_at)) ||
      !(status = take(row.text(12), p.mcp_token))) {
    return fail(status.error());
  }
  p.report_hook_enabled = flag != 0;
  return p;
}

Result<Project> get_project(Connection& conn, std::string_view id) {
  auto found = read_one(conn, "WHERE id = ?1", id);
  if (!found) return fail(found.error());
  if (!*found) return fail(project_not_found(id));
  return std::move(**found);
}

Result<std::optional<Project>> find_project_by_token(Connection& conn, std::string_view token) {
  // Rows re-inserted by a restore carry the empty token until the next start gives them one;
  // the empty text never identifies a project.
  if (token.empty()) return std::optional<Project>{};
  return read_one(conn, "WHERE mcp_token = ?1", token);
}

Result<std::vector<Project>> list_projects(Connection& conn) {
  auto stmt = conn.prepare(fmt::format("{} ORDER BY created_at, rowid", kColumns));
  if (!stmt) return fail(stmt.error());
  return collect(*stmt);
}

Result<std::vector<Project>> list_projects_paginated(Connection& conn, uint32_t limit,
                                                     const std::optional<std::string>& after) {
  using db::pagination::Direction;
  // The extra row lets the caller see whether another page follows: limit 20 fetches up to 21.
  // Widening before the addition keeps the largest uint32_t from wrapping to 0, so 4294967295
  // becomes 4294967296.
  const int64_t n = static_cast<int64_t>(limit) + 1;
  const auto order = db::pagination::order_by_sql("created_at", Direction::Descending);
  if (!after) {
    auto stmt = conn.prepare(fmt::format("{} ORDER BY {} LIMIT ?1", kColumns, order));
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, n); !bound) return fail(bound.error());
    return collect(*stmt);
  }
  const auto cursor = db::pagination::parse_cursor(*after);
  const auto beyond = db::pagination::beyond_cursor_sql("created_at", Direction::Descending, cursor, 1);
  // The condition uses ?1 for the cursor key and, if the cursor has an id, ?2 for that id. The
  // limit takes the next free number: 3 for "<created_at>|<id>", 2 for a bare created_at.
  const int limit_param = cursor.id ? 3 : 2;
  auto stmt = conn.prepare(fmt::format("{} WHERE {} ORDER BY {} LIMIT ?{}", kColumns, beyond, order, limit_param));
  if (!stmt) return fail(stmt.error());
  Status bound = stmt->bind(1, cursor.key);
  // Each bind runs only if the one before it succeeded, so the first error survives to the single
  // check below.
  if (bound && cursor.id) bound = stmt->bind(2, *cursor.id);
  if (bound) bound = stmt->bind(limit_param, n);
  if (!bound) return fail(bound.error());
  return collect(*stmt);
}

Result<Project> create_project(Connection& conn, std::string_view name, std::string_view goal_statement,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& tech_stack,
                               const std::optional<std::string>& constraints,
                               const std::optional<std::string>& non_goals,
                               const std::optional<std::string>& agent_adapter_id) {
  // The check and the INSERT are separate statements, so the connection must stay locked across
  // both for the name to remain free in between.
  auto taken = conn.query_exists("SELECT 1 FROM project WHERE name = ?1 LIMIT 1", name);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(QuorvaneError::conflict(fmt::format("project name already in use: {}", name)));
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  auto token = new_token();
  if (!token) return fail(token.error());
  // active_task_id, report_hook_enabled and both timestamps are left to the table's defaults; the
  // read-back below brings them into the returned Project.
  auto inserted = conn.execute(
      "INSERT INTO project (id, name, description, goal_statement, tech_stack, constraints, non_goals, "
      "agent_adapter_id, mcp_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      *id, name, description.value_or(""), goal_statement, tech_stack.value_or("{}"), constraints.value_or("[]"),
      non_goals.value_or("[]"), agent_adapter_id.value_or("generic-mcp"), *token);
  if (!inserted) return fail(inserted.error());
  return get_project(conn, *id);
}

Result<Project> update_project(Connection& conn, std::string_view id, const std::optional<std::string>& name,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& goal_statement,
                               const std::optional<std::string>& tech_stack,
                               const std::optional<std::string>& constraints,
                               const std::optional<std::string>& non_goals,
                               const std::optional<std::string>& agent_adapter_id) {
  // Loading the row first makes an unknown id fail before anything is written and supplies the old
  // values for absent arguments. An empty string counts as given and overwrites the old text.
  auto current = get_project(conn, id);
  if (!current) return fail(current.error());
  auto updated =
      conn.execute(fmt::format("UPDATE project SET name = ?1, description = ?2, goal_statement = ?3, tech_stack = ?4, "
                               "constraints = ?5, non_goals = ?6, agent_adapter_id = ?7, updated_at = {} WHERE id = ?8",
                               kNow),
                   name.value_or(current->name), description.value_or(current->description),
                   goal_statement.value_or(current->goal_statement), tech_stack.value_or(current->tech_stack),
                   constraints.value_or(current->constraints), non_goals.value_or(current->non_goals),
                   agent_adapter_id.value_or(current->agent_adapter_id), id);
  if (!updated) return fail(updated.error());
  return get_project(conn, id);
}

Status delete_project(Connection& conn, std::string_view id) {
  if (auto deleted = conn.execute("DELETE FROM project WHERE id = ?1", id); !deleted) return deleted;
  // A DELETE that matches nothing still succeeds in SQL, so the row count is what reveals an
  // unknown id. Read it before another statement runs on this connection.
  if (conn.changes() == 0) return fail(project_not_found(id));
  return {};
}

Result<std::string> rotate_mcp_token(Connection& conn, std::string_view id) {
  // Made before the UPDATE, so a failure to generate it leaves the stored token in force.
  auto token = new_token();
  if (!token) return fail(token.error());
  auto updated =
      conn.execute(fmt::format("UPDATE project SET mcp_token = ?1, updated_at = {} WHERE id = ?2", kNow), *token, id);
  if (!updated) return fail(updated.error());
  if (conn.changes() == 0) return fail(project_not_found(id));
  return std::move(*token);
}

Result<bool> get_report_hook_enabled(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT report_hook_enabled FROM project WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An error and not `false`, because a bool result could not tell a missing project from a
  // disabled hook.
  if (!*row) return fail(no_rows());
  auto flag = stmt->int64(0);
  if (!flag) return fail(flag.error());
  return *flag != 0;
}

Status set_report_hook_enabled(Connection& conn, std::string_view id, bool enabled) {
  return conn.execute(
      fmt::format("UPDATE project\nSET report_hook_enabled = ?1,\nupdated_at = {}\nWHERE id = ?2", kNow), enabled, id);
}

}  // namespace quorvane::db::project
