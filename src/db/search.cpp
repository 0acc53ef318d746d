#include "db/search.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <optional>

#include "context_engine/unicode_text.h"

namespace quorvane::db::search {

namespace {

// Where each entity type's row comes from: the record's table and the fields its content
// joins, in order.
struct Source {
  std::string_view type;
  std::string_view table;
  std::string_view fields;
};

constexpr std::array<Source, 4> kSources = {{
    {"project", "project", "description, goal_statement, tech_stack, constraints, non_goals"},
    {"phase", "phase", "description, acceptance_criteria, boundary, deliverables, dependencies"},
    {"task", "task", "spec, constraints, acceptance_criteria, context_dependencies"},
    {"context_node", "context_node", "content"},
}};

const Source* find_source(std::string_view type) {
  for (const auto& source : kSources) {
    if (source.type == type) return &source;
  }
  return nullptr;
}

const Source& source_of(std::string_view type) { return *find_source(type); }

std::string select_sql(const Source& source, std::string_view tail) {
  return fmt::format("SELECT id, name, {} FROM {}{}", source.fields, source.table, tail);
}

struct Row {
  std::string id;
  std::string name;
  std::string content;
};

// A row of select_sql: id, name, then the content fields joined with single spaces.
Result<Row> read_row(const Statement& stmt) {
  Row row;
  if (auto s = take(stmt.text(0), row.id); !s) return fail(s.error());
  if (auto s = take(stmt.text(1), row.name); !s) return fail(s.error());
  for (int i = 2; i < stmt.column_count(); ++i) {
    auto field = stmt.text(i);
    if (!field) return fail(field.error());
    if (i > 2) row.content.push_back(' ');
    row.content += *field;
  }
  return row;
}

// An id made only of ASCII letters and digits is one token to the index's tokenizer, so its
// row can be found through the full-text index instead of a scan of the whole table.
bool is_single_token(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

constexpr std::string_view kDeleteScan = "DELETE FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2";
// The MATCH narrows the candidates through the index; the equalities keep the exact row.
constexpr std::string_view kDeleteMatch =
    "DELETE FROM specs_fts WHERE specs_fts MATCH ?3 AND entity_type = ?1 AND entity_id = ?2";
constexpr std::string_view kInsert =
    "INSERT INTO specs_fts(entity_type, entity_id, name, content) VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kFindMatch =
    "SELECT name, content FROM specs_fts WHERE specs_fts MATCH ?3 AND entity_type = ?1 AND entity_id = ?2 LIMIT 2";

std::string id_match(std::string_view id) { return fmt::format("entity_id : \"{}\"", id); }

// Writes index rows with statements prepared once per writer, so a rebuild does not prepare
// three statements per entity. A row that already holds exactly the new text is left alone:
// rebuilding an unchanged project then reads instead of rewriting, which keeps the main lock
// short at start-up and the index free of needless delete markers.
class Writer {
 public:
  explicit Writer(Connection& conn) : conn_(conn) {}

  // Deletes the entity's row; answers the number of rows deleted.
  Result<int> erase(std::string_view type, std::string_view id) {
    Statement* stmt = nullptr;
    if (is_single_token(id)) {
      if (auto s = ready(by_match_, kDeleteMatch); !s) return fail(s.error());
      stmt = &*by_match_;
      if (auto s = stmt->bind_all(type, id, id_match(id)); !s) return fail(s.error());
    } else {
      if (auto s = ready(by_scan_, kDeleteScan); !s) return fail(s.error());
      stmt = &*by_scan_;
      if (auto s = stmt->bind_all(type, id); !s) return fail(s.error());
    }
    auto ran = stmt->run();
    stmt->reset();
    if (!ran) return fail(ran.error());
    return conn_.changes();
  }

  Status write(std::string_view type, std::string_view id, std::string_view name, std::string_view content) {
    auto stored = lookup(type, id, name, content);
    if (!stored) return fail(stored.error());
    if (*stored == Stored::Same) return {};
    if (*stored != Stored::None) {
      if (auto erased = erase(type, id); !erased) return fail(erased.error());
    }
    if (auto s = ready(insert_, kInsert); !s) return s;
    if (auto s = insert_->bind_all(type, id, name, content); !s) return s;
    auto ran = insert_->run();
    insert_->reset();
    return ran;
  }

 private:
  // What the index holds for the entity: no row, exactly one row with this name and content, or
  // anything else. Only looked up through the index; an id that would need a table scan counts
  // as unknown and is simply deleted and rewritten.
  enum class Stored { None, Same, Other };
  Result<Stored> lookup(std::string_view type, std::string_view id, std::string_view name, std::string_view content) {
    if (!is_single_token(id)) return Stored::Other;
    if (auto s = ready(find_, kFindMatch); !s) return fail(s.error());
    if (auto s = find_->bind_all(type, id, id_match(id)); !s) return fail(s.error());
    int rows = 0;
    bool equal = false;
    Status status;
    while (status) {
      auto more = find_->step();
      if (!more) {
        status = fail(more.error());
        break;
      }
      if (!*more) break;
      ++rows;
      auto stored_name = find_->optional_text(0);
      auto stored_content = find_->optional_text(1);
      equal = stored_name && stored_content && *stored_name == name && *stored_content == content;
    }
    find_->reset();
    if (!status) return fail(status.error());
    if (rows == 0) return Stored::None;
    return rows == 1 && equal ? Stored::Same : Stored::Other;
  }

  Status ready(std::optional<Statement>& slot, std::string_view sql) {
    if (slot) return {};
    auto stmt = conn_.prepare(sql);
    if (!stmt) return fail(stmt.error());
    slot = std::move(*stmt);
    return {};
  }

  Connection& conn_;
  std::optional<Statement> by_scan_;
  std::optional<Statement> by_match_;
  std::optional<Statement> find_;
  std::optional<Statement> insert_;
};

// Indexes every row the statement yields under the type.
template <typename... Args>
Status index_rows(Connection& conn, Writer& writer, const Source& source, std::string_view tail,
                  const Args&... args) {
  auto stmt = conn.prepare(select_sql(source, tail));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(args...); !s) return s;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto row = read_row(*stmt);
    if (!row) return fail(row.error());
    if (auto s = writer.write(source.type, row->id, row->name, row->content); !s) return s;
  }
}

Result<std::vector<std::string>> read_ids(Connection& conn, std::string_view sql, std::string_view arg) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(arg); !s) return fail(s.error());
  std::vector<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return ids;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
}

Result<std::vector<SearchResult>> collect(Statement& stmt) {
  std::vector<SearchResult> results;
  while (true) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return results;
    auto result = row_to_result(stmt);
    if (!result) return fail(result.error());
    results.push_back(std::move(*result));
  }
}

// The best rows are chosen first by rowid and bm25 alone; only those few then have their
// snippet cut. Asking for the snippet in the ranking query itself would cut one for every
// matching row, which costs a read and a tokenizing pass of each row's whole content.
std::string ranked_sql(std::string_view filter, std::string_view limit_parameter) {
  return fmt::format(
      "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
      "WHERE specs_fts MATCH ?1 AND rowid IN (SELECT rowid FROM specs_fts WHERE specs_fts MATCH ?1{} "
      "ORDER BY bm25(specs_fts) LIMIT {}) ORDER BY bm25(specs_fts)",
      filter, limit_parameter);
}

constexpr std::string_view kProjectFilter = R"sql( AND (
    (entity_type = 'project' AND entity_id = ?2)
    OR (entity_type = 'phase' AND EXISTS (SELECT 1 FROM phase WHERE id = specs_fts.entity_id AND project_id = ?2))
    OR (entity_type = 'task' AND EXISTS (SELECT 1 FROM task t JOIN phase p ON p.id = t.phase_id
                                         WHERE t.id = specs_fts.entity_id AND p.project_id = ?2))
    OR (entity_type = 'context_node' AND EXISTS (SELECT 1 FROM context_node
                                                 WHERE id = specs_fts.entity_id AND project_id = ?2))))sql";

}  // namespace

void to_json(nlohmann::ordered_json& out, const SearchResult& result) {
  out = nlohmann::ordered_json{{"entity_type", result.entity_type},
                               {"entity_id", result.entity_id},
                               {"name", result.name},
                               {"content", result.content}};
}

std::string project_content(const project::Project& project) {
  return fmt::format("{} {} {} {} {}", project.description, project.goal_statement, project.tech_stack,
                     project.constraints, project.non_goals);
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content) {
  Writer writer(conn);
  return writer.write(entity_type, entity_id, name, content);
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  const Source* source = find_source(entity_type);
  if (!source) return fail(QuorvaneError::invalid(fmt::format("invalid entity type for the search index: {}", entity_type)));
  auto stmt = conn.prepare(select_sql(*source, " WHERE id = ?1"));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(entity_id); !s) return s;
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(QuorvaneError::not_found(fmt::format("{} not found: {}", source->table, entity_id)));
  auto row = read_row(*stmt);
  if (!row) return fail(row.error());
  return index_entity(conn, source->type, row->id, row->name, row->content);
}

Status index_project_entity(Connection& conn, const project::Project& project) {
  return index_entity(conn, "project", project.id, project.name, project_content(project));
}

Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  Writer writer(conn);
  auto erased = writer.erase(entity_type, entity_id);
  if (!erased) return fail(erased.error());
  if (*erased == 0) return fail_other(fmt::format("index entry not found: {}/{}", entity_type, entity_id));
  return {};
}

Status reindex_project(Connection& conn, const std::string& project_id) {
  auto exists = conn.query_exists("SELECT 1 FROM project WHERE id = ?1", project_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));

  Writer writer(conn);
  if (auto s = index_rows(conn, writer, source_of("project"), " WHERE id = ?1", project_id); !s) return s;
  auto phases = read_ids(conn, "SELECT id FROM phase WHERE project_id = ?1 ORDER BY phase_order, id", project_id);
  if (!phases) return fail(phases.error());
  for (const auto& phase_id : *phases) {
    if (auto s = index_rows(conn, writer, source_of("phase"), " WHERE id = ?1", phase_id); !s) return s;
    if (auto s = index_rows(conn, writer, source_of("task"), " WHERE phase_id = ?1 ORDER BY created_at, id", phase_id);
        !s) {
      return s;
    }
  }
  return index_rows(conn, writer, source_of("context_node"), " WHERE project_id = ?1 ORDER BY created_at, id",
                    project_id);
}

std::string sanitize_fts_query(std::string_view text) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"';
    out += piece;
    out += '"';
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t code_point = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                   static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    if (length <= 0) {
      // A byte that is not UTF-8 is kept as text; the tokenizer treats it as a separator.
      piece.push_back(text[pos]);
      ++pos;
      continue;
    }
    const std::string_view character = text.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    if (context_engine::unicode_text::is_white_space(static_cast<char32_t>(code_point))) {
      flush();
    } else if (code_point == '"') {
      piece += "\"\"";
    } else if (code_point == 0) {
      // The query parser ends a string at a NUL byte and reports it unterminated; to the
      // tokenizer a NUL and a space are both separators, so the phrase means the same.
      piece.push_back(' ');
    } else {
      piece += character;
    }
  }
  flush();
  return out;
}

Result<SearchResult> row_to_result(const Statement& row) {
  SearchResult result;
  if (auto s = take(row.text(0), result.entity_type); !s) return fail(s.error());
  if (auto s = take(row.text(1), result.entity_id); !s) return fail(s.error());
  if (auto s = take(row.text(2), result.name); !s) return fail(s.error());
  if (auto s = take(row.text(3), result.content); !s) return fail(s.error());
  return result;
}

Result<std::vector<SearchResult>> search(Connection& conn, std::string_view query) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  auto stmt = conn.prepare(ranked_sql("", "?2"));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(match, kSearchLimit); !s) return fail(s.error());
  return collect(*stmt);
}

Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  auto stmt = conn.prepare(ranked_sql(kProjectFilter, "?3"));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(match, project_id, kSearchLimit); !s) return fail(s.error());
  return collect(*stmt);
}

}  // namespace quorvane::db::search
