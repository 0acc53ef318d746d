// The rebuild of a project's index rows, whole (reindex_project) or in steps (plan_reindex and
// apply_reindex_step), and the full-text table's merge settings the stepped one uses.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "db/savepoint.h"
#include "db/search.h"
#include "db/search_rows.h"

namespace quorvane::db::search {

namespace {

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
    std::vector<std::string_view> ids(unswept_.begin(), unswept_.end());
    auto swept = for_each_row_of_ids(writer_.conn(), ids,
                                     [&](int64_t rowid, std::string_view type, std::string_view id, const Statement&) -> Status {
                                       auto it = stored_.find({std::string(type), std::string(id)});
                                       // Another id that only reads alike to the tokenizer, or a row the key found.
                                       if (it == stored_.end() || !it->second.seen) return {};
                                       note_row(it->first, it->second, rowid);
                                       return {};
                                     });
    if (!swept) return swept;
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

// What a visit of for_each_record asks for next.
enum class Walk { kGoOn, kEnough };

// Calls `visit(type, row)` (answering a Result<Walk>) for every record of the project, until
// one answers kEnough: the project, its phases in their order each followed by its tasks, then
// its context nodes, as the rows were always written. Answers kEnough when a visit did.
template <typename Visit>
Result<Walk> for_each_record(Connection& conn, const std::string& project_id, Visit&& visit) {
  auto rows = [&](Statement& stmt, const Source& source) -> Result<Walk> {
    while (true) {
      auto more = stmt.step();
      if (!more) return fail(more.error());
      if (!*more) return Walk::kGoOn;
      auto row = read_row(stmt);
      if (!row) return fail(row.error());
      auto next = visit(source.type, *row);
      if (!next || *next == Walk::kEnough) return next;
    }
  };

  auto project = prepare_bound(conn, source_of("project"), " WHERE id = ?1", project_id);
  if (!project) return fail(project.error());
  if (auto s = rows(*project, source_of("project")); !s || *s == Walk::kEnough) return s;

  auto phase_ids = conn.prepare("SELECT id FROM phase WHERE project_id = ?1 ORDER BY phase_order, id");
  if (!phase_ids) return fail(phase_ids.error());
  if (auto s = phase_ids->bind_all(project_id); !s) return fail(s.error());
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
    if (auto s = phase->bind_all(phase_id); !s) return fail(s.error());
    if (auto s = rows(*phase, source_of("phase")); !s || *s == Walk::kEnough) return s;
    tasks->reset();
    if (auto s = tasks->bind_all(phase_id); !s) return fail(s.error());
    if (auto s = rows(*tasks, source_of("task")); !s || *s == Walk::kEnough) return s;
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
  auto plan = [&](std::string_view type, const Row& row) -> Result<Walk> {
    if (auto s = rebuild.plan(type, row); !s) return fail(s.error());
    return Walk::kGoOn;
  };
  if (auto s = for_each_record(conn, project_id, plan); !s) return fail(s.error());
  if (auto s = rebuild.sweep_other_rows(); !s) return s;
  if (auto s = rebuild.erase(); !s) return s;
  if (!rebuild.writes()) return {};
  auto write = [&](std::string_view type, const Row& row) -> Result<Walk> {
    if (auto s = rebuild.write(type, row); !s) return fail(s.error());
    return Walk::kGoOn;
  };
  if (auto s = for_each_record(conn, project_id, write); !s) return fail(s.error());
  return {};
}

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
    std::map<std::pair<std::string_view, std::string_view>, const Insert*> wanted;
    for (const auto& insert : pending_) wanted[{insert.type, insert.row.id}] = &insert;
    auto looked = for_each_row_of_ids(
        conn_, tokens, [&](int64_t rowid, std::string_view type, std::string_view id, const Statement& stmt) -> Status {
          auto it = wanted.find({type, id});
          // Another id that only reads alike to the tokenizer.
          if (it == wanted.end()) return {};
          const Insert& insert = *it->second;
          auto& rows = found[it->first];
          rows.rowids.push_back(rowid);
          rows.equal = holds(stmt, 3, insert.row.name, insert.row.content, insert.key);
          return {};
        });
    if (!looked) return looked;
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
  auto plan = [&](std::string_view type, const Row& row) -> Result<Walk> {
    if (auto s = rebuild.plan(type, row); !s) return fail(s.error());
    return rebuild.planned_writes() ? Walk::kEnough : Walk::kGoOn;
  };
  auto planned = for_each_record(conn, project_id, plan);
  if (!planned) return fail(planned.error());
  if (*planned == Walk::kEnough) return true;
  if (auto s = rebuild.sweep_other_rows(); !s) return fail(s.error());
  return rebuild.changes();
}

}  // namespace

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
  auto plan = [&](std::string_view type, const Row& row) -> Result<Walk> {
    if (++met % kStopCheck == 0 && stop.stop_requested()) return fail_other("the index rebuild was asked to stop");
    if (auto s = rebuild.plan(type, row); !s) return fail(s.error());
    return Walk::kGoOn;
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
  // A transaction of its own when the caller has none, a nested one inside the caller's.
  auto unit = savepoint::Guard::open(conn, "reindex_project");
  if (!unit) return fail(unit.error());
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
  if (auto s = unit->release(); !s) return fail(s.error());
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

  // A transaction of its own when the caller has none, a nested one inside the caller's.
  auto unit = savepoint::Guard::open(conn, "reindex_project");
  if (!unit) return fail(unit.error());
  if (auto s = reindex_records(conn, project_id); !s) return s;
  return unit->release();
}

}  // namespace quorvane::db::search
