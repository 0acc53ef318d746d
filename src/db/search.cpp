#include "db/search.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "text/unicode_text.h"

namespace quorvane::db::search {

namespace {

// A match on the entity_id column for any of ids[first, first + count): each id a single token,
// quoted as a phrase of its own.
std::string entity_id_query(const std::vector<std::string_view>& ids, std::size_t first, std::size_t count) {
  std::string phrases;
  for (std::size_t i = first; i < std::min(ids.size(), first + count); ++i) {
    if (!phrases.empty()) phrases += " OR ";
    phrases += fmt::format("\"{}\"", ids[i]);
  }
  return fmt::format("entity_id : ({})", phrases);
}

// Where each entity type's row comes from. `select` answers, from the record's table, the id,
// the name, the owning project's id and then the fields the content joins, in order;
// `project_of` answers the owning project of the record ?1 (empty for a project, which owns
// itself).
struct Source {
  std::string_view type;
  std::string_view table;
  std::string_view select;
  std::string_view project_of;
};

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

const Source* find_source(std::string_view type) {
  for (const auto& source : kSources) {
    if (source.type == type) return &source;
  }
  return nullptr;
}

const Source& source_of(std::string_view type) { return *find_source(type); }

struct Row {
  std::string id;
  std::string name;
  std::optional<std::string> project_id;
  std::string content;
};

// A row of a Source's select: id, name, project, then the content fields joined with single
// spaces.
Result<Row> read_row(const Statement& stmt) {
  Row row;
  if (auto s = take(stmt.text(0), row.id); !s) return fail(s.error());
  if (auto s = take(stmt.text(1), row.name); !s) return fail(s.error());
  if (auto s = take(stmt.optional_text(2), row.project_id); !s) return fail(s.error());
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

// An id made only of ASCII letters and digits is one token to the index's tokenizer, so its
// row can be found through the full-text index instead of a scan of the whole table.
bool is_single_token(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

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

std::string key_match(std::string_view project_id) { return fmt::format("project_key : \"{}\"", project_key(project_id)); }

// Reads the text of a column without copying it; a column that is not text has none.
std::optional<std::string_view> column_view(const Statement& stmt, int index) {
  if (stmt.column_type(index) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), index));
  return std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), index)));
}

// A SHA-256 of a row's name and content, so a rebuild can tell an unchanged row without
// holding every stored text in memory.
using Digest = std::array<unsigned char, 32>;

Result<Digest> digest_of(std::string_view name, std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const uint64_t name_size = name.size();
  Digest out{};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), &name_size, sizeof name_size) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) {
    return fail_other("could not compute a digest of an index row");
  }
  return out;
}

// Writes index rows with statements prepared once per writer, so a rebuild does not prepare
// statements per entity. A row that already holds exactly the new text and project key is
// left alone: rebuilding an unchanged project then reads instead of rewriting, which keeps
// the main lock short at start-up and the index free of needless delete markers.
class Writer {
 public:
  explicit Writer(Connection& conn) : conn_(conn) {}
  Connection& conn() { return conn_; }

  // Deletes the entity's rows; answers how many there were.
  Result<int> erase(std::string_view type, std::string_view id) {
    auto found = find(type, id, nullptr);
    if (!found) return fail(found.error());
    for (int64_t rowid : found->rowids) {
      if (auto s = erase_row(rowid); !s) return fail(s.error());
    }
    return static_cast<int>(found->rowids.size());
  }

  // The entity's rows, and whether they are exactly one row holding this text and key.
  struct Found {
    std::vector<int64_t> rowids;
    bool same = false;
  };
  Result<Found> find(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                     const std::optional<std::string>& key) {
    const Wanted wanted{name, content, key};
    return find(type, id, &wanted);
  }

  Status write(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
               const std::optional<std::string>& key) {
    auto found = find(type, id, name, content, key);
    if (!found) return fail(found.error());
    if (found->same) return {};
    for (int64_t rowid : found->rowids) {
      if (auto s = erase_row(rowid); !s) return s;
    }
    return insert(type, id, name, content, key);
  }

  Status erase_row(int64_t rowid) {
    if (auto s = ready(delete_, kDeleteRow); !s) return s;
    if (auto s = delete_->bind_all(rowid); !s) return s;
    auto ran = delete_->run();
    delete_->reset();
    return ran;
  }

  Status insert(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                const std::optional<std::string>& key) {
    if (auto s = ready(insert_, kInsert); !s) return s;
    if (auto s = insert_->bind_all(type, id, name, content, key); !s) return s;
    auto ran = insert_->run();
    insert_->reset();
    return ran;
  }

 private:
  struct Wanted {
    std::string_view name;
    std::string_view content;
    const std::optional<std::string>& key;
  };
  Result<Found> find(std::string_view type, std::string_view id, const Wanted* wanted) {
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
      if (wanted) {
        auto stored_name = column_view(*stmt, 1);
        auto stored_content = column_view(*stmt, 2);
        auto stored_key = column_view(*stmt, 3);
        const bool key_equal = wanted->key ? stored_key && *stored_key == *wanted->key : stmt->is_null(3);
        equal = stored_name && stored_content && *stored_name == wanted->name && *stored_content == wanted->content &&
                key_equal;
      }
    }
    stmt->reset();
    if (!status) return fail(status.error());
    found.same = found.rowids.size() == 1 && equal;
    return found;
  }

  Status ready(std::optional<Statement>& slot, std::string_view sql) {
    if (slot) return {};
    auto stmt = conn_.prepare(sql);
    if (!stmt) return fail(stmt.error());
    slot = std::move(*stmt);
    return {};
  }

  Connection& conn_;
  std::optional<Statement> find_match_;
  std::optional<Statement> find_scan_;
  std::optional<Statement> delete_;
  std::optional<Statement> insert_;
};

// A savepoint rolled back unless released: a transaction of its own when the caller has none,
// a nested one inside the caller's.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& conn) {
    if (auto s = conn.exec("SAVEPOINT reindex_project"); !s) return fail(s.error());
    return Savepoint(&conn);
  }
  Savepoint(Savepoint&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (conn_) (void)conn_->exec("ROLLBACK TO reindex_project; RELEASE reindex_project");
  }
  Status release() {
    auto s = conn_->exec("RELEASE reindex_project");
    if (s) conn_ = nullptr;
    return s;
  }

 private:
  explicit Savepoint(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// The index rows a project's key finds, by entity: their rowids and the digest of the one row
// (none when there are several, or a column is not text, so the entity is rewritten).
struct StoredRows {
  std::vector<int64_t> rowids;
  std::optional<Digest> digest;
  bool seen = false;
};
using Stored = std::map<std::pair<std::string, std::string>, StoredRows>;

Result<Stored> read_stored(Connection& conn, const std::string& project_id) {
  auto stmt = conn.prepare(
      "SELECT rowid, entity_type, entity_id, name, content FROM specs_fts WHERE specs_fts MATCH ?1");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(key_match(project_id)); !s) return fail(s.error());
  Stored stored;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return stored;
    auto rowid = stmt->int64(0);
    if (!rowid) return fail(rowid.error());
    auto type = column_view(*stmt, 1);
    auto id = column_view(*stmt, 2);
    // A row whose type or id is not text cannot be any record's; it is left to its owner.
    if (!type || !id) continue;
    auto& rows = stored[{std::string(*type), std::string(*id)}];
    rows.rowids.push_back(*rowid);
    rows.digest.reset();
    auto name = column_view(*stmt, 3);
    auto content = column_view(*stmt, 4);
    if (rows.rowids.size() == 1 && name && content) {
      auto digest = digest_of(*name, *content);
      if (!digest) return fail(digest.error());
      rows.digest = *digest;
    }
  }
}

// Brings one project's index rows in line with its records in three steps. FTS5 keeps
// pending writes in memory only while their rowids ascend and no query runs between them;
// anything else flushes them into a new segment, which for a whole project means thousands of
// tiny segments to merge. So the first pass only reads (the records, and the rows of records
// the key did not find), then every row that goes is deleted in rowid order, then a second
// pass over the records inserts the new rows.
class Rebuild {
 public:
  Rebuild(Connection& conn, Stored stored) : writer_(conn), stored_(std::move(stored)) {}

  // First pass: whether the record's row stays as it is.
  Status plan(std::string_view type, const Row& row) {
    std::pair<std::string, std::string> entity{std::string(type), row.id};
    order_.push_back(entity);
    auto it = stored_.find(entity);
    if (it == stored_.end()) {
      // Not found by the key: the record has no row yet, or only rows written without a key.
      auto found = writer_.find(type, row.id, row.name, row.content, key_of(row.project_id));
      if (!found) return fail(found.error());
      if (found->same) return {};
      doomed_.insert(found->rowids.begin(), found->rowids.end());
      to_write_.insert(std::move(entity));
      return {};
    }
    it->second.seen = true;
    if (auto s = look_for_other_rows(type, row, it->second); !s) return s;
    if (it->second.digest) {
      auto digest = digest_of(row.name, row.content);
      if (!digest) return fail(digest.error());
      if (*digest == *it->second.digest) return {};
    }
    doomed_.insert(it->second.rowids.begin(), it->second.rowids.end());
    to_write_.insert(std::move(entity));
    return {};
  }

  // Rows of the records the key found that do not carry the key (written without one, or
  // under another project's): such a record had its row doubled, and its every row goes so
  // that one is written afresh. Found through the records' id tokens, a batch at a time.
  Status sweep_other_rows() {
    constexpr std::size_t kBatch = 500;
    std::vector<std::string_view> ids(unswept_.begin(), unswept_.end());
    for (std::size_t first = 0; first < ids.size(); first += kBatch) {
      auto stmt = writer_.conn().prepare("SELECT rowid, entity_type, entity_id FROM specs_fts WHERE specs_fts MATCH ?1");
      if (!stmt) return fail(stmt.error());
      if (auto s = stmt->bind_all(entity_id_query(ids, first, kBatch)); !s) return s;
      while (true) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto rowid = stmt->int64(0);
        if (!rowid) return fail(rowid.error());
        auto type = column_view(*stmt, 1);
        auto id = column_view(*stmt, 2);
        if (!type || !id) continue;
        auto it = stored_.find({std::string(*type), std::string(*id)});
        // Another id that only reads alike to the tokenizer, or a row the key found.
        if (it == stored_.end() || !it->second.seen) continue;
        note_row(it->first, it->second, *rowid);
      }
    }
    unswept_.clear();
    return {};
  }

  // Deletes the rows of changed records and those carrying the project's key that belong to
  // none of its records, lowest rowid first.
  Status erase() {
    for (const auto& [entity, rows] : stored_) {
      if (!rows.seen) doomed_.insert(rows.rowids.begin(), rows.rowids.end());
    }
    for (int64_t rowid : doomed_) {
      if (auto s = writer_.erase_row(rowid); !s) return s;
    }
    return {};
  }

  // Second pass: writes the row of each record the first found changed or missing.
  Status write(std::string_view type, const Row& row) {
    if (!to_write_.contains({std::string(type), row.id})) return {};
    return writer_.insert(type, row.id, row.name, row.content, key_of(row.project_id));
  }

  bool writes() const { return !to_write_.empty(); }

  // After the first pass and the sweep: the records whose rows are to be written, in the order
  // the pass met them, and the rows under the project's key that belong to none of its records.
  void take_plan(ReindexPlan& plan) {
    for (auto& entity : order_) {
      if (to_write_.contains(entity)) plan.records.push_back(std::move(entity));
    }
    order_.clear();
    for (const auto& [entity, rows] : stored_) {
      if (rows.seen) continue;
      for (int64_t rowid : rows.rowids) plan.strays.push_back({rowid, entity.first, entity.second});
    }
    std::sort(plan.strays.begin(), plan.strays.end(),
              [](const ReindexPlan::Stray& a, const ReindexPlan::Stray& b) { return a.rowid < b.rowid; });
  }

  // Whether a record planned so far needs its rows written.
  bool planned_writes() const { return !doomed_.empty() || !to_write_.empty(); }

  // After the first pass and the sweep: whether erase() or a second pass would change a row.
  bool changes() const {
    if (planned_writes()) return true;
    return std::any_of(stored_.begin(), stored_.end(), [](const auto& entry) { return !entry.second.seen; });
  }

 private:
  // Ids the index can find by token wait for sweep_other_rows; any other id is looked up now.
  Status look_for_other_rows(std::string_view type, const Row& row, StoredRows& rows) {
    if (is_single_token(row.id)) {
      unswept_.insert(row.id);
      return {};
    }
    auto found = writer_.find(type, row.id, row.name, row.content, key_of(row.project_id));
    if (!found) return fail(found.error());
    for (int64_t rowid : found->rowids) note_row({std::string(type), row.id}, rows, rowid);
    return {};
  }

  // A row of the record: one the key did not find dooms the record's every row.
  void note_row(const std::pair<std::string, std::string>& entity, StoredRows& rows, int64_t rowid) {
    if (std::find(rows.rowids.begin(), rows.rowids.end(), rowid) != rows.rowids.end()) return;
    rows.rowids.push_back(rowid);
    rows.digest.reset();
    doomed_.insert(rows.rowids.begin(), rows.rowids.end());
    to_write_.insert(entity);
  }

  Writer writer_;
  Stored stored_;
  std::vector<std::pair<std::string, std::string>> order_;  // every record the first pass met
  std::set<std::string> unswept_;
  std::set<int64_t> doomed_;
  std::set<std::pair<std::string, std::string>> to_write_;
};

Result<Statement> prepare_bound(Connection& conn, const Source& source, std::string_view tail, std::string_view arg) {
  auto stmt = conn.prepare(fmt::format("{}{}", source.select, tail));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(arg); !s) return fail(s.error());
  return std::move(*stmt);
}

// Calls `visit(type, row)` for every record of the project: the project, its phases in their
// order each followed by its tasks, then its context nodes, as the rows were always written.
template <typename Visit>
Status for_each_record(Connection& conn, const std::string& project_id, Visit&& visit) {
  auto rows = [&](Statement& stmt, const Source& source) -> Status {
    while (true) {
      auto more = stmt.step();
      if (!more) return fail(more.error());
      if (!*more) return {};
      auto row = read_row(stmt);
      if (!row) return fail(row.error());
      if (auto s = visit(source.type, *row); !s) return s;
    }
  };

  auto project = prepare_bound(conn, source_of("project"), " WHERE id = ?1", project_id);
  if (!project) return fail(project.error());
  if (auto s = rows(*project, source_of("project")); !s) return s;

  auto phase_ids = conn.prepare("SELECT id FROM phase WHERE project_id = ?1 ORDER BY phase_order, id");
  if (!phase_ids) return fail(phase_ids.error());
  if (auto s = phase_ids->bind_all(project_id); !s) return s;
  std::vector<std::string> phases;
  while (true) {
    auto more = phase_ids->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = phase_ids->text(0);
    if (!id) return fail(id.error());
    phases.push_back(std::move(*id));
  }
  auto phase = conn.prepare(fmt::format("{} WHERE id = ?1", source_of("phase").select));
  if (!phase) return fail(phase.error());
  auto tasks = conn.prepare(fmt::format("{} WHERE phase_id = ?1 ORDER BY created_at, id", source_of("task").select));
  if (!tasks) return fail(tasks.error());
  for (const auto& phase_id : phases) {
    phase->reset();
    if (auto s = phase->bind_all(phase_id); !s) return s;
    if (auto s = rows(*phase, source_of("phase")); !s) return s;
    tasks->reset();
    if (auto s = tasks->bind_all(phase_id); !s) return s;
    if (auto s = rows(*tasks, source_of("task")); !s) return s;
  }

  auto nodes = prepare_bound(conn, source_of("context_node"), " WHERE project_id = ?1 ORDER BY created_at, id",
                             project_id);
  if (!nodes) return fail(nodes.error());
  return rows(*nodes, source_of("context_node"));
}

Status reindex_records(Connection& conn, const std::string& project_id) {
  auto stored = read_stored(conn, project_id);
  if (!stored) return fail(stored.error());
  Rebuild rebuild(conn, std::move(*stored));
  auto plan = [&](std::string_view type, const Row& row) { return rebuild.plan(type, row); };
  if (auto s = for_each_record(conn, project_id, plan); !s) return s;
  if (auto s = rebuild.sweep_other_rows(); !s) return s;
  if (auto s = rebuild.erase(); !s) return s;
  if (!rebuild.writes()) return {};
  auto write = [&](std::string_view type, const Row& row) { return rebuild.write(type, row); };
  return for_each_record(conn, project_id, write);
}

Result<std::optional<std::string>> owning_project(Connection& conn, std::string_view type, std::string_view id);

// One step of a stepped rebuild, on the locked main connection: the planned entries from
// plan.next on, up to `limit`, each brought in line with its record as it reads now. Like the
// whole rebuild it reads first (records, and the rows of each entity), then deletes in rowid
// order, then inserts, so the full-text table's pending rows stay in one run.
class Step {
 public:
  Step(Connection& conn, const std::string& project_id) : conn_(conn), writer_(conn), key_(project_key(project_id)) {}

  // A planned record: its row is written as the record now reads, unless the index already
  // holds exactly that (its writer was here meanwhile); a record gone meanwhile took its rows.
  Status record(const std::string& type, const std::string& id) {
    if (!seen_.insert({type, id}).second) return {};
    const Source* source = find_source(type);
    if (!source) return {};
    auto& select = selects_[type];
    if (!select) {
      auto stmt = conn_.prepare(fmt::format("{} WHERE id = ?1", source->select));
      if (!stmt) return fail(stmt.error());
      select = std::move(*stmt);
    }
    select->reset();
    if (auto s = select->bind_all(id); !s) return s;
    auto found = select->step();
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto row = read_row(*select);
    select->reset();
    if (!row) return fail(row.error());
    auto key = key_of(row->project_id);
    pending_.push_back({source->type, std::move(*row), std::move(key)});
    return {};
  }
  // A planned stray row: deleted when it still holds that entity under the project's key and
  // the entity is still none of the project's records; a record of the project by now is
  // written as one. A row deleted meanwhile, or its rowid given to another row, is left alone.
  Status stray(const ReindexPlan::Stray& stray) {
    auto& read = stray_read_;
    if (!read) {
      auto stmt = conn_.prepare("SELECT entity_type, entity_id, project_key FROM specs_fts WHERE rowid = ?1");
      if (!stmt) return fail(stmt.error());
      read = std::move(*stmt);
    }
    read->reset();
    if (auto s = read->bind_all(stray.rowid); !s) return s;
    auto found = read->step();
    if (!found) return fail(found.error());
    bool same_row = false;
    if (*found) {
      auto type = column_view(*read, 0);
      auto id = column_view(*read, 1);
      auto key = column_view(*read, 2);
      same_row = type && id && key && *type == stray.type && *id == stray.id && *key == key_;
    }
    read->reset();
    if (!same_row) return {};
    auto owner = owning_project(conn_, stray.type, stray.id);
    if (!owner) return fail(owner.error());
    if (*owner && project_key(**owner) == key_) return record(stray.type, stray.id);
    doomed_.insert(stray.rowid);
    return {};
  }

  // Looks up the rows each record read has now, ids of one token a few hundred to a query of
  // the index (as the whole rebuild's sweep does), any other id on its own; a record whose rows
  // are not exactly one holding its text and key has them deleted and its row written.
  Status resolve() {
    struct Rows {
      std::vector<int64_t> rowids;
      bool equal = false;
    };
    std::map<std::pair<std::string_view, std::string_view>, Rows> found;
    std::vector<std::string_view> tokens;
    for (const auto& insert : pending_) {
      auto& rows = found[{insert.type, insert.row.id}];
      if (is_single_token(insert.row.id)) {
        tokens.push_back(insert.row.id);
        continue;
      }
      auto stored = writer_.find(insert.type, insert.row.id, insert.row.name, insert.row.content, insert.key);
      if (!stored) return fail(stored.error());
      rows.rowids = stored->rowids;
      rows.equal = stored->same;
    }
    constexpr std::size_t kLookup = 500;
    std::map<std::pair<std::string_view, std::string_view>, const Insert*> wanted;
    for (const auto& insert : pending_) wanted[{insert.type, insert.row.id}] = &insert;
    for (std::size_t first = 0; first < tokens.size(); first += kLookup) {
      auto stmt = conn_.prepare(
          "SELECT rowid, entity_type, entity_id, name, content, project_key FROM specs_fts WHERE specs_fts MATCH ?1");
      if (!stmt) return fail(stmt.error());
      if (auto s = stmt->bind_all(entity_id_query(tokens, first, kLookup)); !s) return s;
      while (true) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto type = column_view(*stmt, 1);
        auto id = column_view(*stmt, 2);
        if (!type || !id) continue;
        auto it = wanted.find({*type, *id});
        // Another id that only reads alike to the tokenizer.
        if (it == wanted.end()) continue;
        auto rowid = stmt->int64(0);
        if (!rowid) return fail(rowid.error());
        const Insert& insert = *it->second;
        auto name = column_view(*stmt, 3);
        auto content = column_view(*stmt, 4);
        auto key = column_view(*stmt, 5);
        const bool key_equal = insert.key ? key && *key == *insert.key : stmt->is_null(5);
        auto& rows = found[it->first];
        rows.rowids.push_back(*rowid);
        rows.equal = name && content && *name == insert.row.name && *content == insert.row.content && key_equal;
      }
    }
    std::vector<bool> current(pending_.size(), false);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const auto& rows = found[{pending_[i].type, pending_[i].row.id}];
      current[i] = rows.rowids.size() == 1 && rows.equal;
      if (!current[i]) doomed_.insert(rows.rowids.begin(), rows.rowids.end());
    }
    found.clear();
    wanted.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!current[i]) inserts_.push_back(std::move(pending_[i]));
    }
    pending_.clear();
    return {};
  }

  // After resolve(): the doomed rows' deletes in rowid order, then the inserts.
  Status write() {
    for (int64_t rowid : doomed_) {
      if (auto s = writer_.erase_row(rowid); !s) return s;
    }
    for (const auto& insert : inserts_) {
      if (auto s = writer_.insert(insert.type, insert.row.id, insert.row.name, insert.row.content, insert.key); !s) {
        return s;
      }
    }
    return {};
  }

 private:
  struct Insert {
    std::string_view type;
    Row row;
    std::optional<std::string> key;
  };

  Connection& conn_;
  Writer writer_;
  std::string key_;
  std::map<std::string, std::optional<Statement>> selects_;
  std::optional<Statement> stray_read_;
  std::set<std::pair<std::string, std::string>> seen_;
  std::set<int64_t> doomed_;
  std::vector<Insert> pending_;  // records read, their rows not yet looked up
  std::vector<Insert> inserts_;
};

Result<bool> reindex_changes(Connection& conn, const std::string& project_id) {
  auto stored = read_stored(conn, project_id);
  if (!stored) return fail(stored.error());
  Rebuild rebuild(conn, std::move(*stored));
  // The first record that needs writing answers: a project never indexed is told at once.
  bool found = false;
  auto plan = [&](std::string_view type, const Row& row) -> Status {
    if (auto s = rebuild.plan(type, row); !s) return s;
    if (!rebuild.planned_writes()) return {};
    found = true;
    return fail(QuorvaneError::other("a record needs writing"));
  };
  auto planned = for_each_record(conn, project_id, plan);
  if (found) return true;
  if (!planned) return fail(planned.error());
  if (auto s = rebuild.sweep_other_rows(); !s) return fail(s.error());
  return rebuild.changes();
}

Result<std::optional<std::string>> owning_project(Connection& conn, std::string_view type, std::string_view id) {
  const Source* source = find_source(type);
  if (!source) return std::optional<std::string>{};
  if (source->project_of.empty()) return std::optional<std::string>(std::string(id));
  return conn.query_optional_text(source->project_of, id);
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

// FTS5 sorts by rank itself, computing bm25 from the index alone, and hands back rows best
// first, so the LIMIT stops after the hits that are returned: only those have their stored row
// read and their snippet cut. The project key column weighs nothing, so a scope filter never
// changes a score.
constexpr std::string_view kRankedSql =
    "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
    "WHERE specs_fts MATCH ?1 AND rank MATCH 'bm25(1.0, 1.0, 1.0, 1.0, 0.0)' "
    "AND (?3 IS NULL OR entity_type = ?3) ORDER BY rank LIMIT ?2 OFFSET ?4";

Result<std::vector<SearchResult>> ranked(Connection& conn, const std::string& match, const SearchPage& page) {
  auto stmt = conn.prepare(kRankedSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(match, kSearchLimit, page.entity_type, std::max<int64_t>(page.offset, 0)); !s) {
    return fail(s.error());
  }
  return collect(*stmt);
}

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

std::string project_key(std::string_view project_id) {
  std::string key = "p";
  for (unsigned char c : project_id) key += fmt::format("{:02x}", c);
  key += '0';
  return key;
}

std::string project_key_sql(std::string_view project_id_expr) {
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL ELSE 'p' || lower(hex({0})) || '0' END", project_id_expr);
}

std::string row_project_id_sql() {
  return "CASE entity_type WHEN 'project' THEN entity_id "
         "WHEN 'phase' THEN (SELECT project_id FROM phase WHERE phase.id = specs_fts.entity_id) "
         "WHEN 'task' THEN (SELECT p.project_id FROM task t JOIN phase p ON p.id = t.phase_id "
         "WHERE t.id = specs_fts.entity_id) "
         "WHEN 'context_node' THEN (SELECT project_id FROM context_node WHERE context_node.id = specs_fts.entity_id) "
         "END";
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content) {
  auto project_id = owning_project(conn, entity_type, entity_id);
  if (!project_id) return fail(project_id.error());
  Writer writer(conn);
  return writer.write(entity_type, entity_id, name, content, key_of(*project_id));
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  const Source* source = find_source(entity_type);
  if (!source) return fail(QuorvaneError::invalid(fmt::format("invalid entity type for the search index: {}", entity_type)));
  auto stmt = conn.prepare(fmt::format("{} WHERE id = ?1", source->select));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(entity_id); !s) return s;
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(QuorvaneError::not_found(fmt::format("{} not found: {}", source->table, entity_id)));
  auto row = read_row(*stmt);
  if (!row) return fail(row.error());
  Writer writer(conn);
  return writer.write(source->type, row->id, row->name, row->content, key_of(row->project_id));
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

Result<bool> reindex_would_change(Connection& conn, const std::string& project_id) {
  auto exists = conn.query_exists("SELECT 1 FROM project WHERE id = ?1", project_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));
  return reindex_changes(conn, project_id);
}

Result<ReindexPlan> plan_reindex(Connection& conn, const std::string& project_id, std::stop_token stop) {
  auto exists = conn.query_exists("SELECT 1 FROM project WHERE id = ?1", project_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));
  auto stored = read_stored(conn, project_id);
  if (!stored) return fail(stored.error());
  Rebuild rebuild(conn, std::move(*stored));
  constexpr std::size_t kStopCheck = 1024;
  std::size_t met = 0;
  auto plan = [&](std::string_view type, const Row& row) -> Status {
    if (++met % kStopCheck == 0 && stop.stop_requested()) return fail_other("the index rebuild was asked to stop");
    return rebuild.plan(type, row);
  };
  if (auto s = for_each_record(conn, project_id, plan); !s) return fail(s.error());
  if (auto s = rebuild.sweep_other_rows(); !s) return fail(s.error());
  ReindexPlan out;
  out.project_id = project_id;
  rebuild.take_plan(out);
  return out;
}

Result<std::size_t> apply_reindex_step(Connection& conn, ReindexPlan& plan, std::size_t limit,
                                       ReindexStepTimes* times) {
  const std::size_t first = plan.next;
  const std::size_t end = std::min(plan.size(), first + std::max<std::size_t>(limit, 1));
  if (first >= end) return std::size_t{0};
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  const auto began = Clock::now();
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return fail(savepoint.error());
  Step step(conn, plan.project_id);
  for (std::size_t i = first; i < end; ++i) {
    Status read = i < plan.strays.size()
                      ? step.stray(plan.strays[i])
                      : step.record(plan.records[i - plan.strays.size()].first, plan.records[i - plan.strays.size()].second);
    if (!read) return fail(read.error());
  }
  if (auto s = step.resolve(); !s) return fail(s.error());
  const auto read = Clock::now();
  if (auto s = step.write(); !s) return fail(s.error());
  const auto written = Clock::now();
  if (auto s = savepoint->release(); !s) return fail(s.error());
  if (times) *times = {ms(began, read), ms(read, written), ms(written, Clock::now())};
  plan.next = end;
  return end - first;
}

// FTS5's own defaults, which every index had before a rebuild in steps first set them.
constexpr int kAutomergeDefault = 4;
constexpr int kCrisismergeDefault = 16;
// While automerge is off, a commit still merges a whole level at once once it holds this many
// segments (a crisis merge): the rebuild's own merge steps keep the levels well below it.
constexpr int kCrisismergeDeferred = 1000;

Status set_automerge(Connection& conn, bool on) {
  if (auto s = conn.execute("INSERT INTO specs_fts(specs_fts, rank) VALUES ('crisismerge', ?1)",
                            on ? kCrisismergeDefault : kCrisismergeDeferred);
      !s) {
    return s;
  }
  return conn.execute("INSERT INTO specs_fts(specs_fts, rank) VALUES ('automerge', ?1)", on ? kAutomergeDefault : 0);
}

Result<bool> automerge_off(Connection& conn) {
  auto value = conn.query_optional_int64("SELECT v FROM specs_fts_config WHERE k = 'automerge'");
  if (!value) return fail(value.error());
  return *value && **value == 0;
}

Result<bool> merge_step(Connection& conn, int pages) {
  const int before = sqlite3_total_changes(conn.get());
  if (auto s = conn.execute("INSERT INTO specs_fts(specs_fts, rank) VALUES ('merge', ?1)", std::max(pages, 1)); !s) {
    return fail(s.error());
  }
  return sqlite3_total_changes(conn.get()) - before >= 2;
}

Status reindex_project(Connection& conn, const std::string& project_id) {
  auto exists = conn.query_exists("SELECT 1 FROM project WHERE id = ?1", project_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));

  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return fail(savepoint.error());
  if (auto s = reindex_records(conn, project_id); !s) return s;
  return savepoint->release();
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

// The user's words search the four text columns; the project key column is only ever named
// by the scope filter.
std::string text_match(std::string_view sanitized) {
  return fmt::format("{{entity_type entity_id name content}} : ({})", sanitized);
}

std::string scoped_match(std::string_view project_id, std::string_view sanitized) {
  return fmt::format("{} AND {}", key_match(project_id), text_match(sanitized));
}

Result<SearchResult> row_to_result(const Statement& row) {
  SearchResult result;
  if (auto s = take(row.text(0), result.entity_type); !s) return fail(s.error());
  if (auto s = take(row.text(1), result.entity_id); !s) return fail(s.error());
  if (auto s = take(row.text(2), result.name); !s) return fail(s.error());
  if (auto s = take(row.text(3), result.content); !s) return fail(s.error());
  return result;
}

Result<std::vector<SearchResult>> search(Connection& conn, std::string_view query, const SearchPage& page) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  return ranked(conn, text_match(match), page);
}

Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query,
                                                const SearchPage& page) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  return ranked(conn, scoped_match(project_id, match), page);
}

}  // namespace quorvane::db::search
