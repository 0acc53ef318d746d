// The full-text index specs_fts over projects, phases, tasks and context nodes, and its queries.
//
// Every function runs on the caller's locked main-database connection (plan_reindex and
// reindex_would_change may run on a read connection instead); only reindex_project and
// apply_reindex_step open a savepoint of their own. The index holds at most one row per (entity type, entity id): a
// writer replaces the entity's rows with the new one. The row's name is the record's name; its
// content is, for a project, description, goal statement, tech stack, constraints and non-goals
// joined by single spaces; for a phase, description, acceptance criteria, boundary,
// deliverables and dependencies; for a task, spec, constraints, acceptance criteria and context
// dependencies; for a context node, its content. JSON-holding fields are indexed as their
// stored text. Its project_key column holds the owning project's key (project_key below: one
// index token that no other project id maps to), so a project's rows are found through the
// index itself; every writer fills it from the record's table (a project owns itself), and a
// row whose record does not exist has none.
//
// The record-reading index_entity(conn, type, id) reads the record from its own table (so the
// writers of phases and tasks need no record type from here); an unknown type is invalid, a
// missing record "{type} not found: {id}". remove_index of nothing is the not-found error "index
// entry not found: {type}/{id}". reindex_project brings the rows of a project, its phases and tasks and
// all its context nodes (inactive ones included) in line with the records, in one savepoint:
// unchanged rows are left as they are, rows carrying the project's key whose record is gone are
// removed, and each record ends with exactly one row whatever the index held of it before (a
// second row, with or without the key or under another project's, makes the record's rows be
// written afresh); a missing project fails before any write, a failure leaves the index as it was.
//
// sanitize_fts_query turns any text into a valid FTS5 query: each white-space separated piece
// becomes one quoted phrase, joined with " OR ", so operators and punctuation typed by a user
// are only text. The user's phrases search the entity type, entity id, name and content
// columns. search and search_scoped answer at most 20 hits, best bm25 first (the key column
// weighs nothing; equal scores in the index's order), with a 64-token snippet of the content;
// search_scoped only the given project's rows. Only the kSearchCandidates matching rows written
// last (newest rowid first) are ranked: a query matching more answers the best of those, one
// matching fewer answers exactly the best of all. A SearchPage narrows that to one entity
// type and skips the first `offset` hits: a type's hits keep the order they have among all
// ranked rows, so the next page of a type continues the hits of that type an unfiltered search
// answered.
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
