// The rows of the full-text index specs_fts as search.cpp and search_rebuild.cpp share them:
// where each entity type's record is read from, how an index row is found, compared and
// written. Internal to db/search*; everything runs on the caller's connection (the locked main
// one for any write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::search {

// requires: main lock for the writer; main read for the reads.

// Where an entity type's record comes from. `select` answers, from the record's table, the id,
// the name, the owning project's id and then the fields the content joins, in order;
// `project_of` answers the owning project of the record ?1 (empty for a project, which owns
// itself).
struct Source {
  std::string_view type;
  std::string_view table;
  std::string_view select;
  std::string_view project_of;
};
// None for a type the index does not hold.
const Source* find_source(std::string_view type);
// requires: `type` is one of the four the index holds.
const Source& source_of(std::string_view type);

// A record as the index writes it.
struct Row {
  std::string id;
  std::string name;
  std::optional<std::string> project_id;
  std::string content;
};
// A row of a Source's select: id, name, project, then the content fields joined with single
// spaces.
Result<Row> read_row(const Statement& stmt);
// The record's project key (project_key), none for a record of no project.
std::optional<std::string> key_of(const std::optional<std::string>& project_id);
// The owning project of the record (itself for a project); none for an unknown type or record.
Result<std::optional<std::string>> owning_project(Connection& conn, std::string_view type, std::string_view id);

// Whether the index's tokenizer reads the id as one token (ASCII letters and digits only), so
// its rows can be found through the index instead of a scan of the whole table.
bool is_single_token(std::string_view id);
// The MATCH expression of the rows carrying the project's key.
std::string key_match(std::string_view project_id);
// The text of a column without copying it; a column that is not text has none. The view lives
// until the statement steps or resets.
std::optional<std::string_view> column_view(const Statement& stmt, int index);
// Whether the index row at columns [first, first + 2] (name, content, project_key) holds
// exactly this name, content and key (a null key for none).
bool holds(const Statement& stmt, int first, std::string_view name, std::string_view content,
           const std::optional<std::string>& key);

// One batched id lookup: calls `visit(rowid, type, id, stmt)` for every index row whose
// entity_id column matches one of `ids` (each a single token), a few hundred ids to a query.
// `stmt` holds name, content and project_key at columns 3 to 5 (for holds). The tokenizer may
// match ids that only read alike: `visit` keeps the exact ones. Rows whose type or id is not
// text are skipped. The first failure (of the lookup or of `visit`) ends it and is the result.
template <typename Visit>
Status for_each_row_of_ids(Connection& conn, const std::vector<std::string_view>& ids, Visit&& visit);

// Writes index rows with statements prepared once per writer, so a rebuild does not prepare
// statements per entity. A row that already holds exactly the new text and project key is
// left alone: rebuilding an unchanged project then reads instead of rewriting, which keeps
// the main lock short at start-up and the index free of needless delete markers.
// requires: the connection outlives the writer.
class Writer {
 public:
  explicit Writer(Connection& conn) : conn_(conn) {}
  Connection& conn() { return conn_; }

  // Deletes the entity's rows; answers how many there were.
  Result<int> erase(std::string_view type, std::string_view id);

  // The entity's rows, and whether they are exactly one row holding this text and key.
  struct Found {
    std::vector<int64_t> rowids;
    bool same = false;
  };
  Result<Found> find(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                     const std::optional<std::string>& key);

  // Leaves the entity with the one row holding this text and key.
  Status write(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
               const std::optional<std::string>& key);
  Status erase_row(int64_t rowid);
  Status insert(std::string_view type, std::string_view id, std::string_view name, std::string_view content,
                const std::optional<std::string>& key);

 private:
  struct Wanted {
    std::string_view name;
    std::string_view content;
    const std::optional<std::string>& key;
  };
  Result<Found> find(std::string_view type, std::string_view id, const Wanted* wanted);
  Status ready(std::optional<Statement>& slot, std::string_view sql);

  Connection& conn_;
  std::optional<Statement> find_match_;
  std::optional<Statement> find_scan_;
  std::optional<Statement> delete_;
  std::optional<Statement> insert_;
};

// ---- for_each_row_of_ids ----

// A match on the entity_id column for any of ids[first, first + count): each id a single token,
// quoted as a phrase of its own.
std::string entity_id_query(const std::vector<std::string_view>& ids, std::size_t first, std::size_t count);

template <typename Visit>
Status for_each_row_of_ids(Connection& conn, const std::vector<std::string_view>& ids, Visit&& visit) {
  constexpr std::size_t kBatch = 500;
  for (std::size_t first = 0; first < ids.size(); first += kBatch) {
    auto stmt = conn.prepare(
        "SELECT rowid, entity_type, entity_id, name, content, project_key FROM specs_fts WHERE specs_fts MATCH ?1");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(entity_id_query(ids, first, kBatch)); !s) return s;
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto type = column_view(*stmt, 1);
      auto id = column_view(*stmt, 2);
      if (!type || !id) continue;
      auto rowid = stmt->int64(0);
      if (!rowid) return fail(rowid.error());
      if (auto s = visit(*rowid, *type, *id, std::as_const(*stmt)); !s) return s;
    }
  }
  return {};
}

}  // namespace quorvane::db::search
