// The full-text index specs_fts over projects, phases, tasks and context nodes, and its queries.
//
// The index holds at most one row per (entity type, entity id), a writer replacing the entity's
// row. index_entity(conn, type, id) reads the record itself (an unknown type is invalid, a missing
// record "{type} not found: {id}"); remove_index of nothing is "index entry not found:
// {type}/{id}"; reindex_project brings a project's rows in line with its records in one savepoint
// (a missing project fails before any write). sanitize_fts_query makes any text a valid query of
// quoted phrases. search and search_scoped answer at most 20 hits: first the name tier, every
// project, phase, task and context node (of the scope) whose name, trimmed query and name
// lower-cased as SQLite's lower() does, is the query (the exact names) or starts with it (then
// in the order of their lower-cased names), whatever the cap; then best bm25 first, ranking at
// most the kSearchCandidates matching rows written last (a query matching fewer answers exactly
// the best of all), the name tier's rows left out. A SearchPage narrows both to one type and
// skips `offset` hits in that order.
// requires: main lock; plan_reindex and reindex_would_change may run on a main read instead.
// How it does this, and why: NOTES.md beside this file ("Full-text index").
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/project.h"
#include "db/sqlite.h"

namespace quorvane::db::search {

inline constexpr int kSearchLimit = 20;
// How many matching rows a search ranks at most (the first in the index's order).
inline constexpr int64_t kSearchCandidates = 10'000;

// A common word matches most of the index, and ordering every matching row by bm25 costs in
// proportion to all of them, not to the page answered. So the ranking reads at most
// `page.candidates` matching rows, newest first (a writer replaces an entity's row, so the rows
// written or changed last come first: a common word still finds what was just written), with
// bm25 computed as each is read, and orders only those; a query matching fewer rows answers what
// ranking them all would.
// The entity type is read from the stored row only when a type is asked for (the CASE leaves the
// column unread otherwise); the type filter applies after the cap, so a type's pages continue the
// order its hits have among all candidates. Ties keep the index's order, as FTS5's own ranking
// does. Only the page's rows are joined back to the index (rowid and MATCH together), which reads
// their stored row and cuts their snippet. The project key column weighs nothing, so a scope
// filter never changes a score. Binds: ?1 the MATCH expression, ?2 the page's size, ?3 the
// entity type or NULL, ?4 the offset, ?5 the cap on the rows ranked.
inline constexpr const char* kRankedSql =
    "WITH candidates AS MATERIALIZED ("
    "SELECT rowid AS id, bm25(specs_fts, 1.0, 1.0, 1.0, 1.0, 0.0) AS score, "
    "CASE WHEN ?3 IS NULL THEN NULL ELSE entity_type END AS type "
    "FROM specs_fts WHERE specs_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?5), "
    "page AS MATERIALIZED (SELECT id, score FROM candidates WHERE ?3 IS NULL OR type = ?3 "
    "ORDER BY score, id LIMIT ?2 OFFSET ?4) "
    "SELECT specs_fts.entity_type, specs_fts.entity_id, specs_fts.name, "
    "snippet(specs_fts, 3, '', '', '\u2026', 64) "
    "FROM page CROSS JOIN specs_fts ON specs_fts.rowid = page.id "
    "WHERE specs_fts MATCH ?1 ORDER BY page.score, page.id";

struct SearchResult {
  std::string entity_type;
  std::string entity_id;
  std::string name;
  std::string content;  // a snippet of the indexed content

  bool operator==(const SearchResult&) const = default;
};

// The four members in field order.
void to_json(nlohmann::ordered_json& out, const SearchResult& result);

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content);
// Reads the record of that type ("project", "phase", "task", "context_node") and indexes it.
Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id);
Status index_project_entity(Connection& conn, const project::Project& project);
Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id);

Status reindex_project(Connection& conn, const std::string& project_id);
// Whether reindex_project would change any row now. It only reads, so it may run on a read
// connection in a read transaction of its own, without the main lock; a missing project fails
// as reindex_project does.
Result<bool> reindex_would_change(Connection& conn, const std::string& project_id);

// A project's rebuild in bounded steps, for work that must not hold the main lock for all of
// it. plan_reindex only reads, so it may run on a read connection in a read transaction of its
// own: which records' rows a rebuild would write (in the order reindex_project writes them),
// and which rows under the project's key belong to none of its records (strays). Each
// apply_reindex_step, on the locked main connection and in one savepoint of its own, takes the
// next `limit` entries of the plan and brings them in line with the records as they read now:
// a record written meanwhile is indexed as it now reads (and left alone when its writer already
// did), a record deleted meanwhile took its rows with it, a stray is deleted only while it still
// holds that entity under the key and the entity is still none of the project's records (one
// that has become one is written as a record). Applied to its end without writes in between, a
// plan leaves the index reindex_project leaves. plan_reindex fails when `stop` is asked for
// while it reads, or as reindex_project for a missing project.
struct ReindexPlan {
  struct Stray {
    int64_t rowid = 0;
    std::string type;
    std::string id;
  };
  std::string project_id;
  std::vector<Stray> strays;                                  // lowest rowid first
  std::vector<std::pair<std::string, std::string>> records;  // type, id
  std::size_t next = 0;  // entries applied: the strays first, then the records

  std::size_t size() const { return strays.size() + records.size(); }
  bool done() const { return next >= size(); }
};
Result<ReindexPlan> plan_reindex(Connection& conn, const std::string& project_id, std::stop_token stop = {});
// Answers how many entries it applied (none once the plan is done). `times`, when given, is
// told how long the step's parts took: reading the records and their rows, deleting and
// inserting, and the savepoint's release (the commit, where the full-text table writes its
// pending rows and merges segments).
struct ReindexStepTimes {
  double read_ms = 0;
  double write_ms = 0;
  double commit_ms = 0;
};
Result<std::size_t> apply_reindex_step(Connection& conn, ReindexPlan& plan, std::size_t limit,
                                       ReindexStepTimes* times = nullptr);

// The full-text table merges its segments at each commit (automerge), in proportion to what it
// wrote and to the levels of segments it holds: at tens of thousands of rows a commit of a
// hundred rows spends most of its time merging. A rebuild in many short steps turns that off
// while it runs and merges in steps of its own, each a short hold of the lock; the setting is
// stored in the index itself, so it is turned back on at the end, and by the next start after
// one that ended before it could. automerge_off answers whether it is off now.
Status set_automerge(Connection& conn, bool on);
Result<bool> automerge_off(Connection& conn);
// About `pages` pages of merge work on the full-text table; answers whether there was any to do
// (none left when it did less than two writes).
Result<bool> merge_step(Connection& conn, int pages);

// "p", the lower-case hex of the id's bytes, "0": letters and digits only, ending in a digit,
// so the tokenizer (case folding, stemming) keeps it whole and unchanged.
std::string project_key(std::string_view project_id);
// The same key as an SQL expression over another expression yielding a project id (NULL stays
// NULL), and the project id of a specs_fts row from its entity_type and entity_id columns; the
// index's rebuild fills the key column of existing rows with them.
std::string project_key_sql(std::string_view project_id_expr);
std::string row_project_id_sql();

// The project row's content text.
std::string project_content(const project::Project& project);

std::string sanitize_fts_query(std::string_view text);
// The MATCH expressions search and search_scoped run for a sanitized query: its phrases over the
// four text columns, and that restricted to one project's rows.
std::string text_match(std::string_view sanitized);
std::string scoped_match(std::string_view project_id, std::string_view sanitized);

// Maps one result row (type, id, name, snippet); a column that is not text fails.
Result<SearchResult> row_to_result(const Statement& row);

struct SearchPage {
  std::optional<std::string> entity_type;  // none: every type
  int64_t offset = 0;
  int64_t candidates = kSearchCandidates;  // the cap on the rows ranked
};

Result<std::vector<SearchResult>> search(Connection& conn, std::string_view query, const SearchPage& page = {});
Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query,
                                                const SearchPage& page = {});

}  // namespace quorvane::db::search
