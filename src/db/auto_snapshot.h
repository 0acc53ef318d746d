// Whole planning-state snapshots: the ProjectState document and the two snapshots the
// application takes by itself.
//
// collect_project_state writes every project of the main database with its phases, tasks,
// decisions, hooks, context nodes, context edges and file mappings as one compact JSON object
// with exactly those eight arrays, in that order, each record in its own JSON form. Projects
// come oldest first; the other arrays hold each project's rows in turn (tasks phase by phase,
// hooks by priority, then age); an edge is written once, where the first of its two nodes lists
// it. A project's MCP token is written as the empty text: no token goes into history. A failure
// to list one node's edges is dropped (that node contributes none); any other listing failure
// ends the collection with its error.
//
// create_milestone_snapshot stores the document with trigger "milestone" and the caller's
// label. check_event_count_snapshot counts the version events stamped strictly after the
// newest snapshot (every event when there is none, or when it cannot be read) and, at
// kSnapshotEventThreshold or more, stores the document with trigger "auto" and label
// kAutoSnapshotLabel and answers its id; below it answers none and writes nothing.
//
// The caller holds both connections under their locks (the main database's taken first) for
// the whole call; nothing here locks or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::auto_snapshot {

inline constexpr int64_t kSnapshotEventThreshold = 50;
inline constexpr std::string_view kAutoSnapshotLabel = "auto: event threshold reached";

Result<std::string> collect_project_state(Connection& main_db);

Result<int64_t> create_milestone_snapshot(Connection& main_db, Connection& version_db, const std::string& label);

Result<std::optional<int64_t>> check_event_count_snapshot(Connection& main_db, Connection& version_db);

}  // namespace quorvane::db::auto_snapshot
