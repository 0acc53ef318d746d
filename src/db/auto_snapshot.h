// Whole planning-state snapshots: the ProjectState document and the two snapshots the
// application takes by itself.
//
// collect_records hands every record of the main database's planning state to a sink in
// document order; collect_project_state writes them as one compact JSON object, collect_parts
// as shared parts (db/snapshot_store.h). A read failure ends the collection with its error (a
// failed read of the edges only leaves them out), and so does text that is not UTF-8 (a
// Serialization error). store_parts_snapshot stores a part list (nothing, answering none, with
// `skip_unchanged` when nothing changed); events_since_newest_snapshot counts the version events
// since the newest snapshot; a snapshot is due at kSnapshotEventThreshold.
// How it does this, and why: NOTES.md beside this file ("Whole planning-state snapshots").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/snapshot_store.h"
#include "db/sqlite.h"

namespace quorvane::db::auto_snapshot {

inline constexpr int64_t kSnapshotEventThreshold = 50;
inline constexpr std::string_view kAutoSnapshotLabel = "auto: event threshold reached";

// member: index into snapshot_store::kMembers; id: the record's id; json: its compact JSON form.
using RecordSink = std::function<Status(int member, std::string_view id, std::string_view json)>;

// requires: main lock, or main read inside a read transaction (one consistent state); `helper`
//   a second main read in the same state.
Status collect_records(Connection& main_db, const RecordSink& sink);
Status collect_records(Connection& main_db, Connection* helper, const RecordSink& sink);

// requires: as collect_records.
Result<std::string> collect_project_state(Connection& main_db);

// requires: as collect_records.
Result<std::string> collect_parts(Connection& main_db, const snapshot_store::PartSink& sink);
Result<std::string> collect_parts(Connection& main_db, Connection* helper, const snapshot_store::PartSink& sink);

// requires: version read.
Result<int64_t> events_since_newest_snapshot(Connection& version_db);

// requires: version lock.
Result<std::optional<int64_t>> store_parts_snapshot(Connection& version_db, const std::string& part_list,
                                                    std::string_view trigger, const std::optional<std::string>& label,
                                                    bool skip_unchanged);

// requires: main lock, then version lock.
Result<int64_t> create_milestone_snapshot(Connection& main_db, Connection& version_db, const std::string& label);

// requires: main lock, then version lock.
Result<std::optional<int64_t>> check_event_count_snapshot(Connection& main_db, Connection& version_db);

}  // namespace quorvane::db::auto_snapshot
