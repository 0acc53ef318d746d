#include "db/rollback.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <istream>
#include <set>
#include <streambuf>
#include <optional>
#include <span>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/phase_hook.h"
#include "core/strict_json.h"
#include "db/read_pool.h"
#include "db/search.h"
#include "db/util.h"
#include "db/version.h"
#include "logging/log.h"

namespace quorvane::db::rollback {

namespace {

PhaseHook restore_pause;

constexpr std::array<std::string_view, 8> kMembers = {"projects",      "phases",        "tasks",
                                                       "decisions",     "hooks",         "context_nodes",
                                                       "context_edges", "file_mappings"};

// --- Reading the document -------------------------------------------------------------------

QuorvaneError serialization(std::string message) { return QuorvaneError::serialization(std::move(message)); }

// Reads one member's array element by element with the record's own reader; `failed` names
// the element a refusal is about.
template <typename T, typename Reader>
Status read_list(const nlohmann::json& list, std::string_view member, Reader reader, std::vector<T>& out,
                 std::optional<std::size_t>& failed) {
  if (!list.is_array()) {
    return fail(serialization(fmt::format("{}: invalid type: {}, expected a sequence", member, list.type_name())));
  }
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto record = reader(list[i]);
    if (!record) {
      failed = i;
      return fail(serialization(fmt::format("{}[{}]: {}", member, i, record.error().message())));
    }
    out.push_back(std::move(*record));
  }
  return {};
}

Status read_member(std::size_t index, const nlohmann::json& list, ProjectState& state,
                   std::optional<std::size_t>& failed) {
  const std::string_view member = kMembers[index];
  switch (index) {
    case 0: return read_list(list, member, project::project_from_json, state.projects, failed);
    case 1: return read_list(list, member, phase::phase_from_json, state.phases, failed);
    case 2: return read_list(list, member, task::task_from_json, state.tasks, failed);
    case 3: return read_list(list, member, decision::decision_from_json, state.decisions, failed);
    case 4: return read_list(list, member, hook::hook_from_json, state.hooks, failed);
    case 5: return read_list(list, member, context_node::context_node_from_json, state.context_nodes, failed);
    case 6: return read_list(list, member, context_edge::context_edge_from_json, state.context_edges, failed);
    default: return read_list(list, member, file_mapping::file_mapping_from_json, state.file_mappings, failed);
  }
}

// --- Where in the text a refusal stands -----------------------------------------------------
//
// The parsed document keeps no places, so the text is walked again (it is known to be well-formed
// JSON at most kMaxDepth deep): a value is found by its member names and element indexes, a
// repeated member by a set of the names seen in each object. Places are byte offsets just past
// the value or name concerned.

// One step down: a member by its name, or an element by its index.
struct PathStep {
  std::optional<std::string_view> member;
  std::size_t index = 0;
};

class DocumentWalk {
 public:
  explicit DocumentWalk(std::string_view text) : text_(text) {}

  // Just past the value the path names, or none where the text holds no such value.
  std::optional<std::size_t> end_of(std::span<const PathStep> path) {
    pos_ = 0;
    return find(path);
  }
  // Just past the first member name that repeats one of its object, or none.
  std::optional<std::size_t> first_repeated_member() {
    pos_ = 0;
    repeated_.reset();
    skip_value(true);
    return repeated_;
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // The raw text between the quotes of the string at pos_.
  std::string_view read_string() {
    const std::size_t start = ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    const std::string_view raw = text_.substr(start, std::min(pos_, text_.size()) - start);
    ++pos_;
    return raw;
  }
  void skip_value(bool watch_members = false) {
    skip_ws();
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '"') {
      read_string();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      std::unordered_set<std::string_view> names;
      ++pos_;
      while (true) {
        skip_ws();
        if (pos_ >= text_.size()) return;
        if (text_[pos_] == close) {
          ++pos_;
          return;
        }
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (c == '{') {
          const std::string_view name = read_string();
          if (watch_members && !names.insert(name).second && !repeated_) repeated_ = pos_;
          skip_ws();
          ++pos_;  // the colon
        }
        skip_value(watch_members);
      }
    } else {
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
             text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '\t') {
        ++pos_;
      }
    }
  }
  std::optional<std::size_t> find(std::span<const PathStep> path) {
    skip_ws();
    if (path.empty()) {
      skip_value();
      return pos_;
    }
    if (pos_ >= text_.size()) return std::nullopt;
    const PathStep& step = path.front();
    const char open = text_[pos_];
    if (open != (step.member ? '{' : '[')) return std::nullopt;
    ++pos_;
    // The last member of that name is the one a parsed object keeps.
    std::optional<std::size_t> found;
    std::size_t index = 0;
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) return found;
      if (text_[pos_] == '}' || text_[pos_] == ']') return found;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      bool wanted;
      if (step.member) {
        wanted = read_string() == *step.member;
        skip_ws();
        ++pos_;  // the colon
      } else {
        wanted = index++ == step.index;
      }
      if (wanted) {
        const std::size_t start = pos_;
        found = find(path.subspan(1));
        if (!step.member) return found;
        pos_ = start;
      }
      skip_value();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> repeated_;
};

// The refusal with its place: " at line L column C", L and C counted from 1, C the column of
// the last character the place closes.
QuorvaneError placed(std::string_view text, std::optional<std::size_t> offset, const QuorvaneError& error) {
  if (!offset) return error;
  const std::size_t end = std::min(*offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return serialization(fmt::format("{} at line {} column {}", error.message(), line, end - line_start));
}

// --- Writing the rows -----------------------------------------------------------------------

// One column of an insert: its value is the next parameter, or a fixed SQL literal.
struct Column {
  std::string_view name;
  std::string_view literal = {};
  bool keep_on_update = false;  // an existing row keeps its own value
};

// Whether the row's columns already hold the values an insert would write: each column that an
// update writes compared, byte for byte whatever collation it may be given, with `value(column,
// parameter)`, the value the insert gives it.
template <typename Value>
std::string unchanged_condition(std::span<const Column> columns, Value value) {
  std::string unchanged;
  int parameter = 0;
  for (const auto& column : columns) {
    const std::string given =
        column.literal.empty() ? fmt::format("?{}", ++parameter) : std::string(column.literal);
    if (column.name == "id" || column.keep_on_update) continue;
    if (!unchanged.empty()) unchanged += " AND ";
    unchanged += fmt::format("{} IS {} COLLATE BINARY", column.name, value(column, given));
  }
  return unchanged;
}

// "INSERT INTO t (a, b) VALUES (?1, ?2)", and with `upsert` the update of an existing row of
// the same id in place: the row is never deleted, so nothing that hangs from it goes. A row
// that already holds every value is left alone: rewriting it would change nothing but would
// run the table's triggers (the graph's change journal, the mapping stamps), which costs a
// restore of a large, mostly unchanged state several times the rows it really changes.
std::string insert_sql(std::string_view table, std::span<const Column> columns, bool upsert) {
  std::string names, values, updates;
  int parameter = 0;
  for (const auto& column : columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += column.name;
    values += column.literal.empty() ? fmt::format("?{}", ++parameter) : std::string(column.literal);
    if (column.name == "id" || column.keep_on_update) continue;
    if (!updates.empty()) updates += ", ";
    updates += fmt::format("{0} = excluded.{0}", column.name);
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, values);
  if (upsert) {
    const auto unchanged =
        unchanged_condition(columns, [](const Column& column, const std::string&) { return "excluded." + std::string(column.name); });
    sql += fmt::format(" ON CONFLICT(id) DO UPDATE SET {} WHERE NOT ({})", updates, unchanged);
  }
  return sql;
}

// Whether the row of the id given first already holds the values the insert given the same
// parameters would write (none when there is no such row).
std::string unchanged_sql(std::string_view table, std::span<const Column> columns) {
  const auto unchanged = unchanged_condition(columns, [](const Column&, const std::string& given) { return given; });
  return fmt::format("SELECT rowid, {} FROM {} WHERE id = ?1", unchanged, table);
}

// Writes the rows of one table: the first row of an id updates or inserts it; a second row of
// the same id is a plain insert, which the table refuses as the duplicate it is. changed() says
// whether the last write changed the row.
class RowWriter {
 public:
  static Result<RowWriter> prepare(Connection& conn, std::string_view table, std::span<const Column> columns) {
    auto upsert = conn.prepare(insert_sql(table, columns, true));
    if (!upsert) return fail(upsert.error());
    auto insert = conn.prepare(insert_sql(table, columns, false));
    if (!insert) return fail(insert.error());
    return RowWriter(conn, std::move(*upsert), std::move(*insert));
  }
  static Result<RowWriter> prepare(Connection& conn, std::string_view table, std::initializer_list<Column> columns) {
    return prepare(conn, table, std::span<const Column>(columns.begin(), columns.size()));
  }

  template <typename... Args>
  Status write(const std::string& id, const Args&... values) {
    Statement& stmt = written_.insert(id).second ? upsert_ : insert_;
    stmt.reset();
    if (auto bound = stmt.bind_all(values...); !bound) return bound;
    if (auto ran = stmt.run(); !ran) return ran;
    changed_ = sqlite3_changes(conn_->get()) > 0;
    return {};
  }
  // The row of a record is known to hold its values already. Such a record's id comes once in
  // its list (a plan leaves none of an id given twice), so no later row of the list needs to
  // know it was written.
  void skip() { changed_ = false; }
  bool changed() const { return changed_; }

 private:
  RowWriter(Connection& conn, Statement upsert, Statement insert)
      : conn_(&conn), upsert_(std::move(upsert)), insert_(std::move(insert)) {}
  Connection* conn_;
  Statement upsert_, insert_;
  std::unordered_set<std::string> written_;
  bool changed_ = false;
};

// The text that tells a row of `table` apart: its id, plus (for tables with a second unique key)
// the text of `extra_columns`: a row that kept its id but changed that key is a different row.
std::string key_sql(std::string_view extra_columns) {
  return extra_columns.empty() ? std::string("id") : fmt::format("id || char(31) || {}", extra_columns);
}

// The ids of the rows of `table` whose key the document does not hold.
Result<std::vector<std::string>> rows_not_in(Connection& conn, std::string_view table, std::string_view extra_columns,
                                             const std::unordered_set<std::string>& keep) {
  auto select = conn.prepare(fmt::format("SELECT id, {} FROM {}", key_sql(extra_columns), table));
  if (!select) return fail(select.error());
  std::vector<std::string> doomed;
  while (true) {
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = select->text(1);
    if (!key) return fail(key.error());
    if (keep.contains(*key)) continue;
    auto id = select->text(0);
    if (!id) return fail(id.error());
    doomed.push_back(std::move(*id));
  }
  return doomed;
}

Status delete_by_id(Connection& conn, std::string_view table, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto remove = conn.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", table));
  if (!remove) return fail(remove.error());
  for (const auto& id : ids) {
    remove->reset();
    if (auto bound = remove->bind(1, id); !bound) return bound;
    if (auto ran = remove->run(); !ran) return ran;
  }
  return {};
}

// Deletes every row of `table` whose key the document does not hold, removed before the writes
// so that they cannot collide.
Status delete_rows_not_in(Connection& conn, std::string_view table, std::string_view extra_columns,
                          const std::unordered_set<std::string>& keep) {
  auto doomed = rows_not_in(conn, table, extra_columns, keep);
  if (!doomed) return fail(doomed.error());
  return delete_by_id(conn, table, *doomed);
}

std::string joined_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto part : parts) {
    if (!key.empty()) key += '\x1f';
    key += part;
  }
  return key;
}

template <typename T>
std::unordered_set<std::string> ids_of(const std::vector<T>& records) {
  std::unordered_set<std::string> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.insert(record.id);
  return ids;
}

std::string compact_list(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// --- The context graph's tables ---------------------------------------------------------------

struct GraphTable {
  std::string_view name;
  std::string_view extra_columns;
};
constexpr GraphTable kMappingTable{"file_mapping", "project_id || char(31) || glob_pattern || char(31) || context_node_id"};
constexpr GraphTable kEdgeTable{"context_edge",
                                "source_node_id || char(31) || target_node_id || char(31) || relationship"};
constexpr GraphTable kNodeTable{"context_node", ""};

constexpr Column kNodeColumns[] = {{"id"},       {"project_id"}, {"name"},    {"type"},
                                   {"scope_level"}, {"scope_name"}, {"content"}, {"active"},
                                   {"phase_id"}, {"task_id"},    {"created_at"}, {"updated_at"}};
// An edge comes back as the user's own: derived confidence and signals are not kept.
constexpr Column kEdgeColumns[] = {{"id"},
                                   {"source_node_id"},
                                   {"target_node_id"},
                                   {"relationship"},
                                   {"created_at"},
                                   {"origin", "'manual'"},
                                   {"confidence", "NULL"},
                                   {"last_verified_at", "NULL"},
                                   {"signals_json", "'{}'"}};
constexpr Column kMappingColumns[] = {{"id"}, {"project_id"}, {"glob_pattern"}, {"context_node_id"}, {"created_at"}};

// Each record's values in its table's column order (the literal columns left out), handed to `f`.
template <typename F>
auto node_values(const context_node::ContextNode& n, F&& f) {
  return f(n.id, n.project_id, n.name, n.type, n.scope_level, n.scope_name, n.content, n.active, n.phase_id, n.task_id,
           n.created_at, n.updated_at);
}
template <typename F>
auto edge_values(const context_edge::ContextEdge& e, F&& f) {
  return f(e.id, e.source_node_id, e.target_node_id, e.relationship, e.created_at);
}
template <typename F>
auto mapping_values(const file_mapping::FileMapping& m, F&& f) {
  return f(m.id, m.project_id, m.glob_pattern, m.context_node_id, m.created_at);
}

// The keys of the graph's rows the document holds.
struct GraphKeys {
  std::unordered_set<std::string> nodes, edges, mappings;
};
GraphKeys graph_keys(const ProjectState& state) {
  GraphKeys keys;
  keys.nodes = ids_of(state.context_nodes);
  keys.mappings.reserve(state.file_mappings.size());
  for (const auto& m : state.file_mappings) {
    keys.mappings.insert(joined_key({m.id, m.project_id, m.glob_pattern, m.context_node_id}));
  }
  keys.edges.reserve(state.context_edges.size());
  for (const auto& e : state.context_edges) {
    keys.edges.insert(joined_key({e.id, e.source_node_id, e.target_node_id, e.relationship}));
  }
  return keys;
}

// A planned table's rows as the restore finds them once it holds the database: the places of
// the document's rows whose decision no longer holds, and the ids now at the rows written since
// the plan was read.
struct Rechecked {
  std::unordered_set<std::size_t> places;
  std::unordered_set<std::string> ids;
};
Result<Rechecked> recheck(Connection& conn, std::string_view table, const RestorePlan::Table& plan,
                          const std::unordered_set<int64_t>& changed) {
  Rechecked out;
  if (changed.empty()) return out;
  auto select = conn.prepare(fmt::format("SELECT id FROM {} WHERE rowid = ?1", table));
  if (!select) return fail(select.error());
  for (const int64_t rowid : changed) {
    auto place = std::lower_bound(plan.place_of_row.begin(), plan.place_of_row.end(), std::pair<int64_t, std::size_t>(rowid, 0));
    for (; place != plan.place_of_row.end() && place->first == rowid; ++place) out.places.insert(place->second);
    select->reset();
    if (auto bound = select->bind(1, rowid); !bound) return fail(bound.error());
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto id = select->text(0);
    if (!id) return fail(id.error());
    out.ids.insert(std::move(*id));
  }
  return out;
}

// Deletes the rows of a planned table whose key the document does not hold: those the plan found,
// and any now at a row written since, each as it reads now.
Status delete_planned(Connection& conn, const GraphTable& table, const RestorePlan::Table& plan,
                      const Rechecked& rechecked) {
  const auto& keep = plan.keep;
  auto select = conn.prepare(fmt::format("SELECT {} FROM {} WHERE id = ?1", key_sql(table.extra_columns), table.name));
  if (!select) return fail(select.error());
  std::vector<std::string> doomed;
  auto consider = [&](const std::string& id) -> Status {
    select->reset();
    if (auto bound = select->bind(1, id); !bound) return bound;
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto key = select->text(0);
    if (!key) return fail(key.error());
    if (!keep.contains(*key)) doomed.push_back(id);
    return {};
  };
  for (const auto& id : plan.doomed) {
    if (auto s = consider(id); !s) return s;
  }
  for (const auto& id : rechecked.ids) {
    if (auto s = consider(id); !s) return s;
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  return delete_by_id(conn, table.name, doomed);
}

// The rows of the graph's tables as a plan leaves them to the restore.
struct GraphRechecks {
  Rechecked nodes, edges, mappings;
};

// Removes what the document does not hold: whole projects first (with everything that hangs
// from them), then the planning rows of the projects that stay. With a plan, the graph's rows
// are those it found and those written since, and the keys its own; `keys` serve without one.
Result<std::vector<std::string>> remove_absent(Connection& conn, const ProjectState& state,
                                               const std::unordered_set<std::string>& restored_hooks,
                                               const RestorePlan* plan, const GraphKeys& keys,
                                               const GraphRechecks& rechecks) {
  const auto project_ids = ids_of(state.projects);
  auto existing = project::list_projects(conn);
  if (!existing) return fail(existing.error());
  std::vector<std::string> removed;
  for (const auto& one : *existing) {
    if (project_ids.contains(one.id)) continue;
    if (auto deleted = project::delete_project(conn, one.id); !deleted) return fail(deleted.error());
    removed.push_back(one.id);
  }

  if (plan) {
    if (auto s = delete_planned(conn, kMappingTable, plan->mappings, rechecks.mappings); !s) return fail(s.error());
    if (auto s = delete_planned(conn, kEdgeTable, plan->edges, rechecks.edges); !s) return fail(s.error());
    if (auto s = delete_planned(conn, kNodeTable, plan->nodes, rechecks.nodes); !s) return fail(s.error());
  } else {
    for (const auto* table : {&kMappingTable, &kEdgeTable, &kNodeTable}) {
      const auto& keep = table == &kMappingTable ? keys.mappings : table == &kEdgeTable ? keys.edges : keys.nodes;
      if (auto s = delete_rows_not_in(conn, table->name, table->extra_columns, keep); !s) return fail(s.error());
    }
  }
  struct Table {
    std::string_view name;
    const std::unordered_set<std::string>& keep;
  };
  const auto decision_ids = ids_of(state.decisions), task_ids = ids_of(state.tasks), phase_ids = ids_of(state.phases);
  const Table tables[] = {
      {"hook", restored_hooks},
      {"decision_log", decision_ids},
      {"task", task_ids},
      {"phase", phase_ids},
  };
  for (const auto& table : tables) {
    if (auto s = delete_rows_not_in(conn, table.name, "", table.keep); !s) return fail(s.error());
  }
  return removed;
}

// The searchable records a restore wrote: (project, entity type, id). A task whose phase the
// document lacks has no project here (its write fails anyway).
struct WrittenRecord {
  std::string project_id;
  std::string_view type;
  std::string id;
};
using Written = std::vector<WrittenRecord>;

Status write_projects(Connection& conn, const ProjectState& state, const std::unordered_set<std::string>& existing,
                      Written& written) {
  // The active task is set once the tasks exist. A surviving project keeps its own token; one
  // that comes back gets a new one: snapshots hold none.
  auto writer = RowWriter::prepare(conn, "project",
                                   {{"id"},
                                    {"name"},
                                    {"description"},
                                    {"goal_statement"},
                                    {"tech_stack"},
                                    {"constraints"},
                                    {"non_goals"},
                                    {"agent_adapter_id"},
                                    {"active_task_id", "NULL"},
                                    {"report_hook_enabled"},
                                    {"created_at"},
                                    {"updated_at"},
                                    {"mcp_token", {}, true},
                                    {"drift_threshold", "'medium'"}});
  if (!writer) return fail(writer.error());
  for (const auto& p : state.projects) {
    std::string token;
    if (!existing.contains(p.id)) {
      auto fresh = util::random_token_hex(32);
      if (!fresh) return fail(fresh.error());
      token = std::move(*fresh);
    }
    if (auto s = writer->write(p.id, p.id, p.name, p.description, p.goal_statement, p.tech_stack, p.constraints,
                               p.non_goals, p.agent_adapter_id, p.report_hook_enabled, p.created_at, p.updated_at,
                               token);
        !s) {
      return s;
    }
    if (writer->changed()) written.push_back({p.id, "project", p.id});
  }
  return {};
}

Status write_phases_and_tasks(Connection& conn, const ProjectState& state, Written& written) {
  auto phases = RowWriter::prepare(conn, "phase",
                                   {{"id"},
                                    {"project_id"},
                                    {"name"},
                                    {"phase_order"},
                                    {"status"},
                                    {"description"},
                                    {"acceptance_criteria"},
                                    {"boundary"},
                                    {"deliverables"},
                                    {"dependencies"},
                                    {"path_globs"},
                                    {"created_at"},
                                    {"updated_at"}});
  if (!phases) return fail(phases.error());
  for (const auto& p : state.phases) {
    if (auto s = phases->write(p.id, p.id, p.project_id, p.name, p.phase_order, p.status, p.description,
                               p.acceptance_criteria, p.boundary, p.deliverables, p.dependencies, p.path_globs,
                               p.created_at, p.updated_at);
        !s) {
      return s;
    }
    if (phases->changed()) written.push_back({p.project_id, "phase", p.id});
  }
  std::unordered_map<std::string_view, std::string_view> project_of_phase;
  for (const auto& p : state.phases) project_of_phase.emplace(p.id, p.project_id);
  auto tasks = RowWriter::prepare(conn, "task",
                                  {{"id"},
                                   {"phase_id"},
                                   {"name"},
                                   {"status"},
                                   {"spec"},
                                   {"constraints"},
                                   {"acceptance_criteria"},
                                   {"context_dependencies"},
                                   {"created_at"},
                                   {"updated_at"}});
  if (!tasks) return fail(tasks.error());
  for (const auto& t : state.tasks) {
    if (auto s = tasks->write(t.id, t.id, t.phase_id, t.name, t.status, t.spec, t.constraints, t.acceptance_criteria,
                              t.context_dependencies, t.created_at, t.updated_at);
        !s) {
      return s;
    }
    if (!tasks->changed()) continue;
    const auto project = project_of_phase.find(t.phase_id);
    written.push_back({project == project_of_phase.end() ? std::string() : std::string(project->second), "task", t.id});
  }
  auto active = conn.prepare("UPDATE project SET active_task_id = ?1 WHERE id = ?2");
  if (!active) return fail(active.error());
  for (const auto& p : state.projects) {
    if (!p.active_task_id) continue;
    active->reset();
    if (auto bound = active->bind_all(*p.active_task_id, p.id); !bound) return bound;
    if (auto ran = active->run(); !ran) return ran;
  }
  return {};
}

Status write_decisions_and_hooks(Connection& conn, const ProjectState& state,
                                 const std::unordered_set<std::string>& restored_hooks) {
  auto decisions = RowWriter::prepare(conn, "decision_log",
                                      {{"id"},
                                       {"project_id"},
                                       {"task_id"},
                                       {"decision"},
                                       {"rationale"},
                                       {"alternatives_considered"},
                                       {"made_by"},
                                       {"agent_name"},
                                       {"forbids"},
                                       {"created_at"}});
  if (!decisions) return fail(decisions.error());
  for (const auto& d : state.decisions) {
    if (auto s = decisions->write(d.id, d.id, d.project_id, d.task_id, d.decision, d.rationale,
                                  d.alternatives_considered, d.made_by, d.agent_name, d.forbids, d.created_at);
        !s) {
      return s;
    }
  }
  auto hooks = RowWriter::prepare(conn, "hook",
                                  {{"id"},
                                   {"project_id"},
                                   {"name"},
                                   {"trigger_event"},
                                   {"tool_filter"},
                                   {"action"},
                                   {"drift_threshold"},
                                   {"fail_mode"},
                                   {"priority"},
                                   {"active"},
                                   {"system_origin"},
                                   {"install_targets"},
                                   {"created_at"}});
  if (!hooks) return fail(hooks.error());
  for (const auto& h : state.hooks) {
    if (!restored_hooks.contains(h.id)) continue;
    if (auto s = hooks->write(h.id, h.id, h.project_id, h.name, h.trigger_event, h.tool_filter, h.action,
                              h.drift_threshold, h.fail_mode, h.priority, h.active, h.system_origin,
                              compact_list(h.install_targets), h.created_at);
        !s) {
      return s;
    }
  }
  return {};
}

// Writes one graph table's records; with a plan, a record it found holding its values already
// is left alone unless its row was written since (or its id now stands at a row that was).
template <typename Record, typename Values>
Status write_table(Connection& conn, std::string_view table, std::span<const Column> columns,
                   const std::vector<Record>& records, Values values, const RestorePlan::Table* plan,
                   const Rechecked& rechecked, const std::function<void(const Record&)>& on_change) {
  auto writer = RowWriter::prepare(conn, table, columns);
  if (!writer) return fail(writer.error());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (plan && plan->unchanged[i] && !rechecked.places.contains(i) && !rechecked.ids.contains(r.id)) {
      writer->skip();
      continue;
    }
    if (auto s = values(r, [&](const auto&... v) { return writer->write(r.id, v...); }); !s) return s;
    if (writer->changed() && on_change) on_change(r);
  }
  return {};
}

Status write_graph(Connection& conn, const ProjectState& state, const RestorePlan* plan,
                   const GraphRechecks& rechecks, Written& written) {
  using context_node::ContextNode;
  if (auto s = write_table<ContextNode>(
          conn, kNodeTable.name, kNodeColumns, state.context_nodes,
          [](const ContextNode& n, auto&& f) { return node_values(n, f); }, plan ? &plan->nodes : nullptr,
          rechecks.nodes, [&](const ContextNode& n) { written.push_back({n.project_id, "context_node", n.id}); });
      !s) {
    return s;
  }
  using context_edge::ContextEdge;
  if (auto s = write_table<ContextEdge>(
          conn, kEdgeTable.name, kEdgeColumns, state.context_edges,
          [](const ContextEdge& e, auto&& f) { return edge_values(e, f); }, plan ? &plan->edges : nullptr,
          rechecks.edges, {});
      !s) {
    return s;
  }
  using file_mapping::FileMapping;
  return write_table<FileMapping>(
      conn, kMappingTable.name, kMappingColumns, state.file_mappings,
      [](const FileMapping& m, auto&& f) { return mapping_values(m, f); }, plan ? &plan->mappings : nullptr,
      rechecks.mappings, {});
}

// The hooks that come back: those whose action holds no control character but the tab.
std::unordered_set<std::string> restorable_hooks(const ProjectState& state, std::vector<std::string>& skipped) {
  std::unordered_set<std::string> restored;
  for (const auto& h : state.hooks) {
    if (has_control_character(h.action)) {
      logging::warn("rollback: skipping hook with invalid control char in action",
                    {{"hook_id", h.id}, {"project_id", h.project_id}});
      skipped.push_back(h.id);
      continue;
    }
    restored.insert(h.id);
  }
  return restored;
}

}  // namespace

Result<ProjectState> parse_project_state(std::string_view text) {
  DocumentWalk walk(text);
  auto document = core::strict_json::parse_without_duplicates(text);
  if (!document) {
    // The parser's own syntax messages name their line and column already.
    const QuorvaneError refused = serialization(document.error());
    if (document.error().starts_with("duplicate field")) return fail(placed(text, walk.first_repeated_member(), refused));
    return fail(refused);
  }
  const std::vector<PathStep> whole;
  ProjectState state;
  // A member's refusal stands at the member, or at its element when one is named.
  auto member_fault = [&](PathStep member, std::optional<std::size_t> element, const QuorvaneError& error) {
    std::vector<PathStep> path{member};
    if (element) path.push_back(PathStep{std::nullopt, *element});
    return placed(text, walk.end_of(path), error);
  };
  if (document->is_array()) {
    if (document->size() != kMembers.size()) {
      return fail(placed(text, walk.end_of(whole),
                         serialization(fmt::format("invalid length {}, expected struct ProjectState with {} elements",
                                                   document->size(), kMembers.size()))));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      std::optional<std::size_t> element;
      if (auto s = read_member(i, (*document)[i], state, element); !s) {
        return fail(member_fault(PathStep{std::nullopt, i}, element, s.error()));
      }
    }
    return state;
  }
  if (!document->is_object()) {
    return fail(placed(text, walk.end_of(whole),
                       serialization(fmt::format("invalid type: {}, expected struct ProjectState",
                                                 document->type_name()))));
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    auto member = document->find(kMembers[i]);
    if (member == document->end()) {
      return fail(placed(text, walk.end_of(whole), serialization(fmt::format("missing field `{}`", kMembers[i]))));
    }
    std::optional<std::size_t> element;
    if (auto s = read_member(i, *member, state, element); !s) {
      return fail(member_fault(PathStep{kMembers[i]}, element, s.error()));
    }
  }
  return state;
}

namespace {

// The pieces of a document as a stream buffer, for the parser that pulls its characters: a
// failure of the source ends the stream and is kept.
class PieceBuffer : public std::streambuf {
 public:
  explicit PieceBuffer(const NextPiece& next) : next_(next) {}
  const std::optional<QuorvaneError>& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    auto piece = next_();
    if (!piece) {
      failure_ = piece.error();
      ended_ = true;
      return traits_type::eof();
    }
    if (piece->empty()) {
      ended_ = true;
      return traits_type::eof();
    }
    piece_ = std::move(*piece);
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  const NextPiece& next_;
  std::string piece_;
  bool ended_ = false;
  std::optional<QuorvaneError> failure_;
};

// Reads the document's events as the parser meets them and builds one record at a time: each
// element of one of the eight lists is built as a tree of its own and handed to its record's
// reader, then let go. Anything parse_project_state would refuse (a member named twice in any
// object, nesting past the parser's limit, a list missing or of another type, a record its
// reader refuses, a top level of another shape) stops it; the caller then lets
// parse_project_state name the refusal.
class RecordReader {
 public:
  using json = nlohmann::json;
  explicit RecordReader(ProjectState& state) : state_(state) {}

  bool null() { return value([&](auto& b) { return b.null(); }, json(nullptr)); }
  bool boolean(bool v) { return value([&](auto& b) { return b.boolean(v); }, json(v)); }
  bool number_integer(json::number_integer_t v) {
    return value([&](auto& b) { return b.number_integer(v); }, json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value([&](auto& b) { return b.number_unsigned(v); }, json(v));
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return value([&](auto& b) { return b.number_float(v, text); }, json(v));
  }
  bool string(json::string_t& v) {
    if (building_) return building_->string(v);
    return value([&](auto& b) { return b.string(v); }, json(v));
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t size) {
    if (!open_container()) return false;
    keys_.emplace_back();
    if (building_) return building_->start_object(size);
    if (depth_ == 1) {
      form_ = Form::kObject;
      return true;
    }
    return start_value([&](auto& b) { return b.start_object(size); });
  }
  bool key(json::string_t& name) {
    if (!keys_.back().insert(name).second) return false;  // a member named twice
    if (building_) return building_->key(name);
    if (depth_ == 1) {
      member_ = -1;
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (name == kMembers[i]) member_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return close_container([&](auto& b) { return b.end_object(); });
  }
  bool start_array(std::size_t size) {
    if (!open_container()) return false;
    if (building_) return building_->start_array(size);
    if (depth_ == 1) {
      form_ = Form::kArray;
      return true;
    }
    if (depth_ == 2) {
      // A list of the top level: one of the eight (by its member's name, or its place in the
      // array form), or a member the document may carry beside them.
      if (form_ == Form::kArray) {
        if (lists_seen_ >= kMembers.size()) return false;
        member_ = static_cast<int>(lists_seen_);
      }
      ++lists_seen_;
      if (member_ >= 0) {
        if (seen_[member_]) return false;
        seen_[member_] = true;
      }
      list_ = member_;
      return true;
    }
    return start_value([&](auto& b) { return b.start_array(size); });
  }
  bool end_array() { return close_container([&](auto& b) { return b.end_array(); }); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Whether the whole document was read and held every list in its place.
  bool complete() const {
    if (form_ == Form::kArray && lists_seen_ != kMembers.size()) return false;
    for (bool seen : seen_) {
      if (!seen) return false;
    }
    return form_ != Form::kNone;
  }

 private:
  enum class Form { kNone, kObject, kArray };
  using Builder = nlohmann::detail::json_sax_dom_parser<json>;

  bool open_container() { return ++depth_ <= core::strict_json::kMaxDepth; }

  // A value that is not a container: a record's member, a record of its own (which its reader
  // refuses), a member beside the lists, or a top level of the wrong shape.
  template <typename Forward>
  bool value(Forward forward, json scalar) {
    if (building_) return forward(*building_);
    if (depth_ == 0) return false;          // the document is not an object or an array
    if (depth_ == 1) {
      if (form_ == Form::kArray) return false;  // an element of the array form that is no list
      if (member_ >= 0) return false;           // one of the eight that is no list
      return true;                              // another member, skipped
    }
    if (depth_ == 2 && list_ >= 0) return take(std::move(scalar));
    return true;  // inside a skipped member
  }

  template <typename Forward>
  bool start_value(Forward forward) {
    if (depth_ == 2) {
      // An object at the top level's place of a list: one of the eight that is no list.
      if (form_ == Form::kArray || member_ >= 0) return false;
      list_ = -1;
      return true;
    }
    if (depth_ == 3 && list_ >= 0) {
      record_ = json();
      building_.emplace(record_, false);
      return forward(*building_);
    }
    return true;
  }

  template <typename Forward>
  bool close_container(Forward forward) {
    if (building_) {
      if (!forward(*building_)) return false;
      if (--depth_ == 2) {
        building_.reset();
        return take(std::move(record_));
      }
      return true;
    }
    if (--depth_ == 1) list_ = -1;
    return true;
  }

  // One record of the list being read, handed to its reader.
  bool take(json record) {
    std::optional<std::size_t> failed;
    json one = json::array();
    one.push_back(std::move(record));
    const bool read = static_cast<bool>(read_member(static_cast<std::size_t>(list_), one, state_, failed));
    return read;
  }

  ProjectState& state_;
  Form form_ = Form::kNone;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  int member_ = -1;        // the top level's member whose value comes next (object form)
  int list_ = -1;          // the list being read, or -1 inside anything else
  std::size_t lists_seen_ = 0;
  bool seen_[kMembers.size()] = {};
  json record_;
  std::optional<Builder> building_;
};

}  // namespace

Result<ProjectState> read_project_state(const NextPiece& next, const WholeText& whole) {
  {
    ProjectState state;
    PieceBuffer buffer(next);
    std::istream stream(&buffer);
    RecordReader reader(state);
    bool read = false;
    try {
      read = nlohmann::json::sax_parse(stream, &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    } catch (const std::exception&) {
      read = false;
    }
    if (buffer.failure()) return fail(*buffer.failure());
    if (read && reader.complete()) return state;
  }
  // Refused: the whole text names the refusal's place.
  auto text = whole();
  if (!text) return fail(text.error());
  return parse_project_state(*text);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

void set_restore_pause_hook(std::function<void(std::string_view phase)> hook) { restore_pause.set(std::move(hook)); }

// --- Watching the graph's rows ---------------------------------------------------------------

namespace {

// More rows written while a restore was planned than this, and the plan is not used: a
// restore then decides every row itself, as it does without one.
constexpr std::size_t kMaxWatchedRows = 1'000'000;

}  // namespace

RowWatch::~RowWatch() {
  if (conn_) sqlite3_update_hook(conn_->get(), nullptr, nullptr);
}

void RowWatch::start(Connection& conn) {
  rows_ = {};
  // A connection has one update hook: where another watch (or anything else) holds it, it keeps
  // it, and this watch tells nothing apart, as if too many rows had been written.
  if (void* held = sqlite3_update_hook(conn.get(), &RowWatch::seen, this)) {
    sqlite3_update_hook(conn.get(), &RowWatch::seen, held);
    rows_.overflowed = true;
    return;
  }
  conn_ = &conn;
}

ChangedRows RowWatch::stop() {
  if (conn_) sqlite3_update_hook(conn_->get(), nullptr, nullptr);
  conn_ = nullptr;
  return std::exchange(rows_, ChangedRows{});
}

void RowWatch::seen(void* self, int, const char* database, const char* table, sqlite3_int64 rowid) {
  auto& rows = static_cast<RowWatch*>(self)->rows_;
  if (rows.overflowed || std::string_view(database) != "main") return;
  const std::string_view name(table);
  std::unordered_set<int64_t>* into = name == kNodeTable.name      ? &rows.nodes
                                      : name == kEdgeTable.name    ? &rows.edges
                                      : name == kMappingTable.name ? &rows.mappings
                                                                   : nullptr;
  if (!into) return;
  into->insert(rowid);
  if (rows.nodes.size() + rows.edges.size() + rows.mappings.size() > kMaxWatchedRows) {
    rows = ChangedRows{};
    rows.overflowed = true;
  }
}

// --- Planning -----------------------------------------------------------------------------------

namespace {

// Finds, for one graph table, the document's rows that already hold its values (and, so that
// writes since can be traced to them, where they stand) and the rows it does not hold. A row
// is left for the restore to write whenever a write of the restore's own could change it: one
// whose id the document gives twice, or that refers to a row the document lacks (which the
// restore deletes, and the deletion could take or change this one).
template <typename Record, typename Values, typename Held>
Status plan_table(Connection& conn, const GraphTable& table, std::span<const Column> columns,
                  const std::vector<Record>& records, std::unordered_set<std::string> keep, Values values,
                  Held held, RestorePlan::Table& out) {
  out.unchanged.assign(records.size(), false);
  out.place_of_row.reserve(records.size());
  auto probe = conn.prepare(unchanged_sql(table.name, columns));
  if (!probe) return fail(probe.error());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    probe->reset();
    if (auto bound = values(r, [&](const auto&... v) { return probe->bind_all(v...); }); !bound) return bound;
    auto row = probe->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto rowid = probe->int64(0);
    if (!rowid) return fail(rowid.error());
    auto same = probe->int64(1);
    if (!same) return fail(same.error());
    out.place_of_row.emplace_back(*rowid, i);
    out.unchanged[i] = *same == 1 && held(r);
  }
  // An id the document gives twice stands at one row: neither of its records is left out.
  std::sort(out.place_of_row.begin(), out.place_of_row.end());
  for (std::size_t k = 1; k < out.place_of_row.size(); ++k) {
    if (out.place_of_row[k].first != out.place_of_row[k - 1].first) continue;
    out.unchanged[out.place_of_row[k].second] = false;
    out.unchanged[out.place_of_row[k - 1].second] = false;
  }
  auto doomed = rows_not_in(conn, table.name, table.extra_columns, keep);
  if (!doomed) return fail(doomed.error());
  out.doomed = std::move(*doomed);
  out.keep = std::move(keep);
  return {};
}

}  // namespace

std::optional<Connection> open_plan_reader(const std::string& path) {
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn || !*conn || sqlite3_busy_timeout(conn->get(), kReadBusyTimeoutMs) != SQLITE_OK) return std::nullopt;
  if (!conn->query_int64("SELECT COUNT(*) FROM sqlite_master")) return std::nullopt;
  return std::move(*conn);
}

Result<RestorePlan> plan_restore(Connection& read_db, const ProjectState& state) {
  RestorePlan plan;
  auto keys = graph_keys(state);
  const auto projects = ids_of(state.projects), phases = ids_of(state.phases), tasks = ids_of(state.tasks);
  auto held_or_none = [](const std::unordered_set<std::string>& ids, const std::optional<std::string>& id) {
    return !id || ids.contains(*id);
  };
  using context_node::ContextNode;
  if (auto s = plan_table<ContextNode>(
          read_db, kNodeTable, kNodeColumns, state.context_nodes, std::move(keys.nodes),
          [](const ContextNode& n, auto&& f) { return node_values(n, f); },
          [&](const ContextNode& n) {
            return projects.contains(n.project_id) && held_or_none(phases, n.phase_id) &&
                   held_or_none(tasks, n.task_id);
          },
          plan.nodes);
      !s) {
    return fail(s.error());
  }
  using context_edge::ContextEdge;
  if (auto s = plan_table<ContextEdge>(
          read_db, kEdgeTable, kEdgeColumns, state.context_edges, std::move(keys.edges),
          [](const ContextEdge& e, auto&& f) { return edge_values(e, f); },
          [&](const ContextEdge& e) {
            return plan.nodes.keep.contains(e.source_node_id) && plan.nodes.keep.contains(e.target_node_id);
          },
          plan.edges);
      !s) {
    return fail(s.error());
  }
  using file_mapping::FileMapping;
  if (auto s = plan_table<FileMapping>(
          read_db, kMappingTable, kMappingColumns, state.file_mappings, std::move(keys.mappings),
          [](const FileMapping& m, auto&& f) { return mapping_values(m, f); },
          [&](const FileMapping& m) {
            return projects.contains(m.project_id) && plan.nodes.keep.contains(m.context_node_id);
          },
          plan.mappings);
      !s) {
    return fail(s.error());
  }
  for (const auto& p : state.projects) {
    auto exists = read_db.query_exists("SELECT 1 FROM project WHERE id = ?1", p.id);
    if (!exists) return fail(exists.error());
    if (!*exists) continue;  // one the restore brings back is indexed whole
    auto reindex = search::plan_reindex(read_db, p.id);
    if (!reindex) return fail(reindex.error());
    plan.reindex.push_back(std::move(*reindex));
  }
  return plan;
}

// --- Restoring ----------------------------------------------------------------------------------

namespace {

// Brings the search rows of every restored project in line with its records. Without a plan each
// project is rebuilt whole. With one, a project the plan read is brought in line from what its
// rebuild would have written then and the records the restore wrote since: a record written by
// anyone else meanwhile was indexed by its writer, and a record deleted took its rows with it.
Status reindex_restored(Connection& conn, const ProjectState& state, const RestorePlan* plan, const Written& written) {
  const bool traced = plan && std::none_of(written.begin(), written.end(), [](const WrittenRecord& w) {
                        return w.project_id.empty();
                      });
  for (const auto& p : state.projects) {
    const search::ReindexPlan* planned = nullptr;
    if (traced) {
      for (const auto& one : plan->reindex) {
        if (one.project_id == p.id) planned = &one;
      }
    }
    if (!planned) {
      if (auto s = search::reindex_project(conn, p.id); !s) return s;
      continue;
    }
    search::ReindexPlan step = *planned;
    step.next = 0;
    for (const auto& w : written) {
      if (w.project_id == p.id) step.records.emplace_back(std::string(w.type), w.id);
    }
    if (step.size() == 0) continue;
    auto applied = search::apply_reindex_step(conn, step, step.size());
    if (!applied) return fail(applied.error());
  }
  return {};
}

}  // namespace

Result<RestoreOutcome> restore_project_state(Connection& main_db, Connection& version_db, int64_t snapshot_id,
                                             const ProjectState& state, const RestorePlan* plan) {
  RestoreOutcome outcome;
  const auto restored_hooks = restorable_hooks(state, outcome.skipped_hooks);
  if (plan && (plan->changed.overflowed || plan->nodes.unchanged.size() != state.context_nodes.size() ||
               plan->edges.unchanged.size() != state.context_edges.size() ||
               plan->mappings.unchanged.size() != state.file_mappings.size())) {
    plan = nullptr;
  }
  // A plan holds the keys; without one they are found here.
  const GraphKeys keys = plan ? GraphKeys{} : graph_keys(state);

  auto transaction = Transaction::begin(main_db);
  if (!transaction) return fail(transaction.error());
  // The rows written since the plan was read, found before the restore writes any of its own.
  GraphRechecks rechecks;
  if (plan) {
    auto nodes = recheck(main_db, kNodeTable.name, plan->nodes, plan->changed.nodes);
    if (!nodes) return fail(nodes.error());
    auto edges = recheck(main_db, kEdgeTable.name, plan->edges, plan->changed.edges);
    if (!edges) return fail(edges.error());
    auto mappings = recheck(main_db, kMappingTable.name, plan->mappings, plan->changed.mappings);
    if (!mappings) return fail(mappings.error());
    rechecks = {std::move(*nodes), std::move(*edges), std::move(*mappings)};
  }
  std::unordered_set<std::string> existing;
  {
    auto projects = project::list_projects(main_db);
    if (!projects) return fail(projects.error());
    for (const auto& p : *projects) existing.insert(p.id);
  }
  auto removed = remove_absent(main_db, state, restored_hooks, plan, keys, rechecks);
  if (!removed) return fail(removed.error());
  outcome.removed_projects = std::move(*removed);
  restore_pause.after("removed");
  Written written;
  if (auto s = write_projects(main_db, state, existing, written); !s) return fail(s.error());
  restore_pause.after("projects");
  if (auto s = write_phases_and_tasks(main_db, state, written); !s) return fail(s.error());
  if (auto s = write_decisions_and_hooks(main_db, state, restored_hooks); !s) return fail(s.error());
  if (auto s = write_graph(main_db, state, plan, rechecks, written); !s) return fail(s.error());
  restore_pause.after("graph");
  // Search and intent selection find the restored rows at once.
  if (auto s = reindex_restored(main_db, state, plan, written); !s) return fail(s.error());

  auto events = Transaction::begin(version_db);
  if (!events) return fail(events.error());
  for (const auto& p : state.projects) {
    auto logged = version::log_event(version_db, "project", p.id, "restore", std::nullopt, std::nullopt, std::nullopt,
                                     "system", std::string("rollback"), snapshot_id);
    if (!logged) return fail(logged.error());
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  // The planning state is restored; losing its record now must not report the restore failed.
  if (auto committed = events->commit(); !committed) {
    logging::error("rollback: restore events not recorded",
                   {{"snapshot_id", snapshot_id}, {"error", committed.error().display()}});
  }
  return outcome;
}

Result<RestoreOutcome> restore_from_snapshot(Connection& main_db, Connection& version_db, int64_t snapshot_id) {
  auto snapshot = version::get_snapshot(version_db, snapshot_id);
  if (!snapshot) return fail(snapshot.error());
  auto state = parse_project_state(snapshot->project_state);
  if (!state) return fail(state.error());
  return restore_project_state(main_db, version_db, snapshot_id, *state);
}

}  // namespace quorvane::db::rollback
