/*
 * Maps each indexed entity type to the SQL that reads its record, joins such a record into index
 * text, and finds, compares and replaces its rows in specs_fts. Writer::write and Writer::erase
 * both begin with the private find, which gathers the rowids and resets its statement before any
 * row is deleted or inserted. The writer's statements are prepared on first use and then shared by
 * later calls, so each use has to leave its statement reset.
 */
#include "db/search_rows.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "db/search.h"

namespace quorvane::db::search {

namespace {

// Column order matters: read_row takes columns 0 to 2 as id, name and project id and joins the
// rest into the content. A project selects its own id again as column 2, and a task reaches its
// project through its phase. Reordering the later columns changes the joined text, so stored rows
// would no longer compare equal and would be rewritten.
constexpr std::array<Source, 4> kSources = {{
    {"project", "project",
     "SELECT id, name, id, description, goal_statement, tech_stack, constraints, non_goals FROM project", ""},
    {"phase", "phase",
     "SELECT id, name, project_id, description, acceptance_criteria, boundary, deliverables, dependencies FROM phase",
     "SELECT project_id FROM phase WHERE id = ?1"},
    {"task", "task",
     "SELECT id, name, (SELECT project_id FROM phase WHERE phase.id = task.phase_id), spec, constraints, "
     "acceptance_criteria, context_dependencies FROM task",
     "SELECT p.project_id FROM task t JOIN phase p ON p.id = t.phase_id WHERE t.id = ?1"},
    {"context_node", "context_node", "SELECT id, name, project_id, content FROM context_node",
     "SELECT project_id FROM context_node WHERE id = ?1"},
}};

}  // namespace

const Source* find_source(std::string_view type) {
  for (const auto& source : kSources) {
    if (source.type == type) return &source;
  }
  return nullptr;
}

const Source& source_of(std::string_view type) { return *find_source(type); }

Result<Row> read_row(const Statement& stmt) {
  Row row;
  if (auto s = take(stmt.text(0), row.id); !s) return fail(s.error());
  if (auto s = take(stmt.text(1), row.name); !s) return fail(s.error());
  if (auto s = take(stmt.optional_text(2), row.project_id); !s) return fail(s.error());
  // The separator depends on the column number, not on what has been collected, so an empty field
  // still leaves its space: "a", "" and "b" join to "a", two spaces, "b".
  for (int i = 3; i < stmt.column_count(); ++i) {
    auto field = stmt.text(i);
    if (!field) return fail(field.error());
    if (i > 3) row.content.push_back(' ');
    row.content += *field;
  }
  return row;
}

std::optional<std::string> key_of(const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  return project_key(*project_id);
}

// An unknown type is a success with no value, not an error. A project's id comes back without a
// query, so getting it is no proof that the record exists.
Result<std::optional<std::string>> owning_project(Connection& conn, std::string_view type, std::string_view id) {
  const Source* source = find_source(type);
  if (!source) return std::optional<std::string>{};
  if (source->project_of.empty()) return std::optional<std::string>(std::string(id));
  return conn.query_optional_text(source->project_of, id);
}

// "task7" passes; "task-7", an empty id or one of 129 bytes does not, which sends Writer::find to
// the scan. Since no quote or space can pass, an accepted id can be put between double quotes in a
// MATCH expression as it is.
bool is_single_token(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string key_match(std::string_view project_id) { return fmt::format("project_key : \"{}\"", project_key(project_id)); }

std::optional<std::string_view> column_view(const Statement& stmt, int index) {
  // The type is tested before the text is asked for, because SQLite would otherwise convert a
  // number to text.
  if (stmt.column_type(index) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), index));
  return std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), index)));
}

bool holds(const Statement& stmt, int first, std::string_view name, std::string_view content,
           const std::optional<std::string>& key) {
  auto stored_name = column_view(stmt, first);
  auto stored_content = column_view(stmt, first + 1);
  auto stored_key = column_view(stmt, first + 2);
  // No key matches only an SQL NULL; a stored empty string counts as a different key.
  const bool key_equal = key ? stored_key && *stored_key == *key : stmt.is_null(first + 2);
  return stored_name && stored_content && *stored_name == name && *stored_content == content && key_equal;
}

// For a1 and b2 the result is entity_id : ("a1" OR "b2"). The last batch may be short: with 1200
// ids, first 1000 and count 500, the loop stops at 1200.
std::string entity_id_query(const std::vector<std::string_view>& ids, std::size_t first, std::size_t count) {
  std::string phrases;
  for (std::size_t i = first; i < std::min(ids.size(), first + count); ++i) {
    if (!phrases.empty()) phrases += " OR ";
    phrases += fmt::format("\"{}\"", ids[i]);
  }
  return fmt::format("entity_id : ({})", phrases);
}

// ---- Writer ----

namespace {

// The MATCH narrows the candidates through the index; the equalities keep the exact rows.
constexpr std::string_view kFindMatch =
    "SELECT rowid, name, content, project_key FROM specs_fts "
    "WHERE specs_fts MATCH ?3 AND entity_type = ?1 AND entity_id = ?2";
constexpr std::string_view kFindScan =
    "SELECT rowid, name, content, project_key FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2";
constexpr std::string_view kDeleteRow = "DELETE FROM specs_fts WHERE rowid = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO specs_fts(entity_type, entity_id, name, content, project_key) VALUES (?1, ?2, ?3, ?4, ?5)";

std::string id_match(std::string_view id) { return fmt::format("entity_id : \"{}\"", id); }


}  // namespace

// Finding no rows gives 0, not an error. A delete that fails part way returns at once, with the
// earlier deletes already run.
Result<int> Writer::erase(std::string_view type, std::string_view id) {
  auto found = find(type, id, nullptr);
  if (!found) return fail(found.error());
  for (int64_t rowid : found->rowids) {
    if (auto s = erase_row(rowid); !s) return fail(s.error());
  }
  return static_cast<int>(found->rowids.size());
}

Result<Writer::Found> Writer::find(std::string_view type, std::string_view id, std::string_view name,
                                   std::string_view content, const std::optional<std::string>& key) {
  const Wanted wanted{name, content, key};
  return find(type, id, &wanted);
}

// A changed row is replaced, not updated. Duplicates are also folded here: two rows that both hold
// the wanted text are not `same`, so both are deleted and one is inserted.
Status Writer::write(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                     const std::optional<std::string>& key) {
  auto found = find(type, id, name, content, key);
  if (!found) return fail(found.error());
  if (found->same) return {};
  for (int64_t rowid : found->rowids) {
    if (auto s = erase_row(rowid); !s) return s;
  }
  return insert(type, id, name, content, key);
}

Status Writer::erase_row(int64_t rowid) {
  if (auto s = ready(delete_, kDeleteRow); !s) return s;
  if (auto s = delete_->bind_all(rowid); !s) return s;
  auto ran = delete_->run();
  // The reset comes before the result is returned, so it happens after a failed run too and the
  // kept statement can be bound again.
  delete_->reset();
  return ran;
}

Status Writer::insert(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                      const std::optional<std::string>& key) {
  if (auto s = ready(insert_, kInsert); !s) return s;
  if (auto s = insert_->bind_all(type, id, name, content, key); !s) return s;
  auto ran = insert_->run();
  insert_->reset();
  return ran;
}

Result<Writer::Found> Writer::find(std::string_view type, std::string_view id, const Wanted* wanted) {
  Statement* stmt = nullptr;
  if (is_single_token(id)) {
    if (auto s = ready(find_match_, kFindMatch); !s) return fail(s.error());
    stmt = &*find_match_;
    if (auto s = stmt->bind_all(type, id, id_match(id)); !s) return fail(s.error());
  } else {
    if (auto s = ready(find_scan_, kFindScan); !s) return fail(s.error());
    stmt = &*find_scan_;
    if (auto s = stmt->bind_all(type, id); !s) return fail(s.error());
  }
  Found found;
  bool equal = false;
  // Errors inside the loop are stored here instead of returned, so that the reset below is reached
  // on every way out of it.
  Status status;
  while (status) {
    auto more = stmt->step();
    if (!more) {
      status = fail(more.error());
      break;
    }
    if (!*more) break;
    auto rowid = stmt->int64(0);
    if (!rowid) {
      status = fail(rowid.error());
      break;
    }
    found.rowids.push_back(*rowid);
    // The comparison reads views into the current row, so it must come before the next step. Each
    // row overwrites `equal`, which is harmless because the value counts only when there is a
    // single row.
    if (wanted) equal = holds(*stmt, 1, wanted->name, wanted->content, wanted->key);
  }
  stmt->reset();
  if (!status) return fail(status.error());
  found.same = found.rowids.size() == 1 && equal;
  return found;
}

// A filled slot ignores `sql`, so each slot must always be paired with the same text. A failed
// prepare leaves the slot empty, and the next call tries again.
Status Writer::ready(std::optional<Statement>& slot, std::string_view sql) {
  if (slot) return {};
  auto stmt = conn_.prepare(sql);
  if (!stmt) return fail(stmt.error());
  slot = std::move(*stmt);
  return {};
}

}  // namespace quorvane::db::search
