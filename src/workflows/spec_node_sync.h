// Synthetic spec nodes: a project's own spec fields mirrored into its context graph.
//
// sync_project_spec_nodes writes project-level nodes named "Project Description" (when the
// trimmed description is not empty), "Project Goal" (always), "Tech Stack" and "Non-Goals"
// (when the trimmed text is neither empty, "{}" nor "[]"), all of type "spec", and one "rule"
// node per constraint named by constraint_list::constraint_node_name ("Constraint [{fnv1a-32
// hex}]: " and the text's first words, at most 48 characters; a node of that hash named the
// way earlier versions wrote the excerpt is renamed, keeping its id). It works by
// difference: the project-level nodes are read once, a node that exists by that name at project
// scope is updated (type, content, active) and keeps its id only when one of them differs, and
// every node written is indexed for search. Active constraint nodes whose text left the list
// are set inactive and leave the index; a returning text finds its retired node again. Retired
// constraint nodes beyond max(kMinRetiredKept, the number of constraints) are deleted, those
// retired longest ago first, unless the user tied one to something (an edge, or a mapping other
// than its default globs). "Tech Stack" and constraint nodes without any file mapping receive
// default globs. One sync is one transaction (a savepoint, so it nests in a caller's): a failure,
// such as content the injection scan blocks, leaves the graph as it was. Only field nodes are
// never retired. Nothing here writes a version event or takes a lock: the caller holds the
// main-database lock for the whole call.
//
// The back-fills bring existing projects up to date: backfill_project runs the sync, unwraps
// JSON-envelope contents (one transaction) and re-indexes the project; backfill_all_projects
// does that for every project, logging "spec backfill failed (non-fatal)" for a project that
// fails and going on; a project whose back-fill stamp (db::backfill_stamp) shows nothing changed
// since its last complete back-fill is skipped. It takes the main-database lock itself, once to
// list the projects and then in short holds, so requests get through meanwhile; start-up runs
// it once on a thread of its own. Without read connections each project is back-filled under
// one hold of the lock. Given read connections, a project is synced under the lock, and then,
// without the lock, read for what the unwrap and the re-index would write: when nothing, and no
// write came meanwhile, it is marked done; otherwise the unwrap and then the index are written
// in steps (db::search::plan_reindex / apply_reindex_step for the index), each a transaction of
// its own under a short hold of the lock that re-reads the records it writes, so writes made
// between the steps are kept. A project written by someone else during its steps is left
// unmarked (the next start reads it again). set_backfill_pause_hook installs a function called
// with "reading" once the lock is let go for that reading, and with "step" after each step has
// let it go, for tests; empty by default.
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
