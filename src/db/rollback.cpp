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

// "INSERT INTO t (a, b) VALUES (?1, ?2)", and with `upsert` the update of an existing row of
// the same id in place: the row is never deleted, so nothing that hangs from it goes. A row
// that already holds every value is left alone: rewriting it would change nothing but would
// run the table's triggers (the graph's change journal, the mapping stamps), which costs a
// restore of a large, mostly unchanged state several times the rows it really changes. Texts
// compare byte for byte, whatever collation a column may be given.
std::string insert_sql(std::string_view table, std::initializer_list<Column> columns, bool upsert) {
  std::string names, values, updates, unchanged;
  int parameter = 0;
  for (const auto& column : columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += column.name;
    values += column.literal.empty() ? fmt::format("?{}", ++parameter) : std::string(column.literal);
    if (column.name == "id" || column.keep_on_update) continue;
    if (!updates.empty()) {
      updates += ", ";
      unchanged += " AND ";
    }
    updates += fmt::format("{0} = excluded.{0}", column.name);
    unchanged += fmt::format("{0} IS excluded.{0} COLLATE BINARY", column.name);
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, values);
  if (upsert) sql += fmt::format(" ON CONFLICT(id) DO UPDATE SET {} WHERE NOT ({})", updates, unchanged);
  return sql;
}

// Writes the rows of one table: the first row of an id updates or inserts it; a second row of
// the same id is a plain insert, which the table refuses as the duplicate it is.
class RowWriter {
 public:
  static Result<RowWriter> prepare(Connection& conn, std::string_view table, std::initializer_list<Column> columns) {
    auto upsert = conn.prepare(insert_sql(table, columns, true));
    if (!upsert) return fail(upsert.error());
    auto insert = conn.prepare(insert_sql(table, columns, false));
    if (!insert) return fail(insert.error());
    return RowWriter(std::move(*upsert), std::move(*insert));
  }

  template <typename... Args>
  Status write(const std::string& id, const Args&... values) {
    Statement& stmt = written_.insert(id).second ? upsert_ : insert_;
    stmt.reset();
    if (auto bound = stmt.bind_all(values...); !bound) return bound;
    return stmt.run();
  }

 private:
  RowWriter(Statement upsert, Statement insert) : upsert_(std::move(upsert)), insert_(std::move(insert)) {}
  Statement upsert_, insert_;
  std::unordered_set<std::string> written_;
};

// Deletes every row of `table` whose key the document does not hold. The key of a row is its
// id, plus (for tables with a second unique key) the text of `extra_columns`: a row that kept
// its id but changed that key is a different row, removed first so the writes cannot collide.
Status delete_rows_not_in(Connection& conn, std::string_view table, std::string_view extra_columns,
                          const std::unordered_set<std::string>& keep) {
  const std::string key_sql =
      extra_columns.empty() ? std::string("id") : fmt::format("id || char(31) || {}", extra_columns);
  auto select = conn.prepare(fmt::format("SELECT id, {} FROM {}", key_sql, table));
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
  if (doomed.empty()) return {};
  auto remove = conn.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", table));
  if (!remove) return fail(remove.error());
  for (const auto& id : doomed) {
    remove->reset();
    if (auto bound = remove->bind(1, id); !bound) return bound;
    if (auto ran = remove->run(); !ran) return ran;
  }
  return {};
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

// Removes what the document does not hold: whole projects first (with everything that hangs
// from them), then the planning rows of the projects that stay.
Result<std::vector<std::string>> remove_absent(Connection& conn, const ProjectState& state,
                                               const std::unordered_set<std::string>& restored_hooks) {
  const auto project_ids = ids_of(state.projects);
  auto existing = project::list_projects(conn);
  if (!existing) return fail(existing.error());
  std::vector<std::string> removed;
  for (const auto& one : *existing) {
    if (project_ids.contains(one.id)) continue;
    if (auto deleted = project::delete_project(conn, one.id); !deleted) return fail(deleted.error());
    removed.push_back(one.id);
  }

  std::unordered_set<std::string> mapping_keys, edge_keys;
  for (const auto& m : state.file_mappings) {
    mapping_keys.insert(joined_key({m.id, m.project_id, m.glob_pattern, m.context_node_id}));
  }
  for (const auto& e : state.context_edges) {
    edge_keys.insert(joined_key({e.id, e.source_node_id, e.target_node_id, e.relationship}));
  }
  struct Table {
    std::string_view name;
    std::string_view extra_columns;
    const std::unordered_set<std::string>& keep;
  };
  const auto node_ids = ids_of(state.context_nodes), decision_ids = ids_of(state.decisions),
             task_ids = ids_of(state.tasks), phase_ids = ids_of(state.phases);
  const Table tables[] = {
      {"file_mapping", "project_id || char(31) || glob_pattern || char(31) || context_node_id", mapping_keys},
      {"context_edge", "source_node_id || char(31) || target_node_id || char(31) || relationship", edge_keys},
      {"context_node", "", node_ids},
      {"hook", "", restored_hooks},
      {"decision_log", "", decision_ids},
      {"task", "", task_ids},
      {"phase", "", phase_ids},
  };
  for (const auto& table : tables) {
    if (auto s = delete_rows_not_in(conn, table.name, table.extra_columns, table.keep); !s) return fail(s.error());
  }
  return removed;
}

Status write_projects(Connection& conn, const ProjectState& state, const std::unordered_set<std::string>& existing) {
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
  }
  return {};
}

Status write_phases_and_tasks(Connection& conn, const ProjectState& state) {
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
  }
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

Status write_graph(Connection& conn, const ProjectState& state) {
  auto nodes = RowWriter::prepare(conn, "context_node",
                                  {{"id"},
                                   {"project_id"},
                                   {"name"},
                                   {"type"},
                                   {"scope_level"},
                                   {"scope_name"},
                                   {"content"},
                                   {"active"},
                                   {"phase_id"},
                                   {"task_id"},
                                   {"created_at"},
                                   {"updated_at"}});
  if (!nodes) return fail(nodes.error());
  for (const auto& n : state.context_nodes) {
    if (auto s = nodes->write(n.id, n.id, n.project_id, n.name, n.type, n.scope_level, n.scope_name, n.content,
                              n.active, n.phase_id, n.task_id, n.created_at, n.updated_at);
        !s) {
      return s;
    }
  }
  // An edge comes back as the user's own: derived confidence and signals are not kept.
  auto edges = RowWriter::prepare(conn, "context_edge",
                                  {{"id"},
                                   {"source_node_id"},
                                   {"target_node_id"},
                                   {"relationship"},
                                   {"created_at"},
                                   {"origin", "'manual'"},
                                   {"confidence", "NULL"},
                                   {"last_verified_at", "NULL"},
                                   {"signals_json", "'{}'"}});
  if (!edges) return fail(edges.error());
  for (const auto& e : state.context_edges) {
    if (auto s = edges->write(e.id, e.id, e.source_node_id, e.target_node_id, e.relationship, e.created_at); !s) {
      return s;
    }
  }
  auto mappings = RowWriter::prepare(
      conn, "file_mapping", {{"id"}, {"project_id"}, {"glob_pattern"}, {"context_node_id"}, {"created_at"}});
  if (!mappings) return fail(mappings.error());
  for (const auto& m : state.file_mappings) {
    if (auto s = mappings->write(m.id, m.id, m.project_id, m.glob_pattern, m.context_node_id, m.created_at); !s) {
      return s;
    }
  }
  return {};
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

Result<RestoreOutcome> restore_project_state(Connection& main_db, Connection& version_db, int64_t snapshot_id,
                                             const ProjectState& state) {
  RestoreOutcome outcome;
  const auto restored_hooks = restorable_hooks(state, outcome.skipped_hooks);

  auto transaction = Transaction::begin(main_db);
  if (!transaction) return fail(transaction.error());
  std::unordered_set<std::string> existing;
  {
    auto projects = project::list_projects(main_db);
    if (!projects) return fail(projects.error());
    for (const auto& p : *projects) existing.insert(p.id);
  }
  auto removed = remove_absent(main_db, state, restored_hooks);
  if (!removed) return fail(removed.error());
  outcome.removed_projects = std::move(*removed);
  restore_pause.after("removed");
  if (auto s = write_projects(main_db, state, existing); !s) return fail(s.error());
  restore_pause.after("projects");
  if (auto s = write_phases_and_tasks(main_db, state); !s) return fail(s.error());
  if (auto s = write_decisions_and_hooks(main_db, state, restored_hooks); !s) return fail(s.error());
  if (auto s = write_graph(main_db, state); !s) return fail(s.error());
  restore_pause.after("graph");
  // Search and intent selection find the restored rows at once.
  for (const auto& p : state.projects) {
    if (auto s = search::reindex_project(main_db, p.id); !s) return fail(s.error());
  }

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
