// Synthetic spec nodes: a project's own spec fields mirrored into its context graph.
//
// sync_project_spec_nodes mirrors the description, goal, tech stack and non-goals (spec nodes)
// and each constraint (a rule node) into project-level nodes, in one savepoint: a failure (such
// as content the injection scan blocks) leaves the graph as it was; it writes no version event.
// backfill_project runs the sync, unwraps JSON-envelope contents and re-indexes the project;
// backfill_all_projects does that for every project whose back-fill stamp moved, logging "spec
// backfill failed (non-fatal)" for one that fails and going on. set_backfill_pause_hook is for
// tests.
// How it does this, and why: NOTES.md beside this file ("Synthetic spec nodes").
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "core/error.h"
#include "ingest/constraint_list.h"

namespace quorvane::db {
class SharedConnection;
class ReadPool;
}

namespace quorvane::workflows::spec_node_sync {

// A project keeps at most as many retired constraint nodes as it has constraints, and never
// fewer than this many.
inline constexpr std::size_t kMinRetiredKept = 500;

struct SyncCounts {
  std::size_t field_nodes = 0;
  std::size_t constraint_nodes = 0;
  std::size_t retired = 0;
  std::size_t purged = 0;

  bool operator==(const SyncCounts&) const = default;
};

// Fails with the project lookup's "project not found: {}" or the first failing write's error.
// requires: main lock.
Result<SyncCounts> sync_project_spec_nodes(db::Connection& conn, std::string_view project_id);
// The same sync for a caller that opened a transaction for it alone and rolls that back whole
// when the sync fails: it takes no savepoint of its own (with no transaction open it takes one,
// as above). Inside a savepoint every statement of the sync that fires triggers ends by walking
// SQLite's in-memory journal of all the pages the sync changed before it, so a sync replacing
// thousands of constraints cost time growing with the square of its writes.
// requires: main lock.
Result<SyncCounts> sync_project_spec_nodes_in_transaction(db::Connection& conn, std::string_view project_id);

// The constraint reader and the constraint nodes' names (constraint_list).
using ingest::constraint_list::constraint_name_prefix;
using ingest::constraint_list::constraint_node_name;
using ingest::constraint_list::parse_constraints;
std::vector<std::string> default_globs_for_spec_field(std::string_view node_name);
// "**/*.rs" for Rust-minded texts, "**/*.ts" and "**/*.tsx" for TypeScript-minded ones.
std::vector<std::string> default_globs_for_text(std::string_view text);
// Whether `word` occurs in `haystack` with no ASCII letter or digit right before or after it.
bool word_matches(std::string_view haystack, std::string_view word);
// Creates one mapping per glob when the node has none in the project; answers how many.
// requires: main lock.
Result<std::size_t> seed_globs_if_unmapped(db::Connection& conn, std::string_view project_id,
                                           std::string_view node_id, const std::vector<std::string>& globs);
bool is_synthetic_spec_node(std::string_view name);

// Replaces envelope contents by their inner text; answers how many nodes changed.
// requires: main lock (backfill_project too).
Result<std::size_t> backfill_unwrap_content(db::Connection& conn, std::string_view project_id);
Status backfill_project(db::Connection& conn, std::string_view project_id);
// Fails only when the projects cannot be listed.
// Looks at `stop` between projects and between the steps of one; a project it stops in is
// left unmarked.
// requires: no database lock (backfill_project_in_steps too): they take it in steps.
Status backfill_all_projects(db::SharedConnection& main_db, db::ReadPool* reads = nullptr, std::stop_token stop = {});
// One project's back-fill as the start-up one makes it: the sync under the lock, the reading
// without it and the writes in short steps of the lock (whole, under the lock, when no read
// connection is to be had). Failures are logged, and leave the project unmarked so the next
// start does it again.
void backfill_project_in_steps(db::SharedConnection& main_db, db::ReadPool* reads, const std::string& project_id,
                               std::stop_token stop = {});
void set_backfill_pause_hook(std::function<void(std::string_view phase)> hook);

}  // namespace quorvane::workflows::spec_node_sync
