// The version database's event log and snapshot store.
//
// log_event appends one row to the append-only `spec_event` log and returns its id; the
// table's CHECK constraints, not this module, police the vocabulary, and a refused row is an
// Other error "constraint violation logging event: {entity}/{event}/{actor}". create_snapshot
// appends one whole-state document to `spec_snapshot` (refusals: "constraint violation
// creating snapshot: trigger='{}'", a server error whatever the trigger's text says); the
// snapshots the application takes itself keep their documents as shared parts instead
// (create_parts_snapshot), and reads put those back together, so every row reads the same. Reads
// come newest first, ordered by id; one row that fails to map fails the whole read. Every
// other SQLite failure is a Database error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::version {

// requires: version lock; version read for the reads.

struct SpecEvent {
  int64_t id = 0;
  std::string timestamp;
  std::string entity_type;
  std::string entity_id;
  std::string event_type;
  std::optional<std::string> field_changed;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::string actor;
  std::string actor_detail;
  std::optional<int64_t> snapshot_id;

  bool operator==(const SpecEvent&) const = default;
};

struct SpecSnapshot {
  int64_t id = 0;
  std::string timestamp;
  std::string project_state;  // the ProjectState document's text, stored unchanged
  std::string trigger;
  std::optional<std::string> label;

  bool operator==(const SpecSnapshot&) const = default;
};

// JSON forms: every key present, in column order, absent values as null. The snapshot's
// project_state is a JSON string, not a nested object.
void to_json(nlohmann::ordered_json& out, const SpecEvent& event);
void to_json(nlohmann::ordered_json& out, const SpecSnapshot& snapshot);

// Appends one event; an absent actor_detail is stored as the empty text.
Result<int64_t> log_event(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                          std::string_view event_type, const std::optional<std::string>& field_changed,
                          const std::optional<std::string>& old_value,
                          const std::optional<std::string>& new_value, std::string_view actor,
                          const std::optional<std::string>& actor_detail, std::optional<int64_t> snapshot_id);

// The events of one entity, newest first. A negative limit means no limit.
Result<std::vector<SpecEvent>> get_events(Connection& conn, std::string_view entity_type,
                                          std::string_view entity_id, std::optional<int64_t> limit);
// The events of several entities, newest first, at most `limit` of them: `entities_json` is a
// JSON array of [entity type, entity id] pairs (each pair found through the entity index).
Result<std::vector<SpecEvent>> get_events_of_entities(Connection& conn, std::string_view entities_json, int64_t limit);

Result<int64_t> create_snapshot(Connection& conn, std::string_view project_state, std::string_view trigger,
                                const std::optional<std::string>& label);

// A snapshot whose document is kept as parts (db/snapshot_store.h): `part_list` is the text
// PartWriter::finish answered, and the parts it names are kept already.
Result<int64_t> create_parts_snapshot(Connection& conn, std::string_view part_list, std::string_view trigger,
                                      const std::optional<std::string>& label);

// A snapshot row as stored: its project_state is the document or, for layout
// snapshot_store::kLayoutParts, the list of its parts.
struct StoredSnapshot {
  int64_t id = 0;
  std::string project_state;
  int64_t layout = 0;
};

// The newest row by id, whatever its trigger; none on an empty table.
Result<std::optional<StoredSnapshot>> newest_stored_snapshot(Connection& conn);
// One row as stored; Other "snapshot not found: {id}" when there is none.
Result<StoredSnapshot> get_stored_snapshot(Connection& conn, int64_t id);

// Other "snapshot not found: {id}" when there is no such row. The document comes whole, put
// back together from its parts where it is kept as parts.
Result<SpecSnapshot> get_snapshot(Connection& conn, int64_t id);

// Every snapshot with its full document, newest first.
Result<std::vector<SpecSnapshot>> list_snapshots(Connection& conn);

// Row mappers, by column position in the order of the module's SELECT lists.
Result<SpecEvent> row_to_event(const Statement& row);
Result<SpecSnapshot> row_to_snapshot(const Statement& row);

}  // namespace quorvane::db::version
