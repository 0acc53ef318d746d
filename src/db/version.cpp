#include "db/version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/snapshot_store.h"

namespace quorvane::db::version {

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO spec_event (entity_type, entity_id, event_type, field_changed, old_value, new_value, actor, "
    "actor_detail, snapshot_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kSelectEvents =
    "SELECT id, timestamp, entity_type, entity_id, event_type, field_changed, old_value, new_value, actor, "
    "actor_detail, snapshot_id FROM spec_event WHERE entity_type = ?1 AND entity_id = ?2 ORDER BY id DESC";
constexpr std::string_view kSelectEventsLimited =
    "SELECT id, timestamp, entity_type, entity_id, event_type, field_changed, old_value, new_value, actor, "
    "actor_detail, snapshot_id FROM spec_event WHERE entity_type = ?1 AND entity_id = ?2 ORDER BY id DESC "
    "LIMIT ?3";
constexpr std::string_view kInsertSnapshot =
    "INSERT INTO spec_snapshot (project_state, trigger, label) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertPartsSnapshot =
    "INSERT INTO spec_snapshot (project_state, trigger, label, layout) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectSnapshot =
    "SELECT id, timestamp, project_state, trigger, label, layout FROM spec_snapshot WHERE id = ?1";
constexpr std::string_view kListSnapshots =
    "SELECT id, timestamp, project_state, trigger, label, layout FROM spec_snapshot ORDER BY id DESC";

bool is_constraint_violation(const QuorvaneError& error) {
  return error.kind() == ErrorKind::Database && error.sqlite_primary_code() == SQLITE_CONSTRAINT;
}

// Steps a prepared, bound statement to the end, mapping every row; the first bad row fails all.
template <typename Record, typename Mapper>
Result<std::vector<Record>> collect(Statement& stmt, Mapper mapper) {
  std::vector<Record> records;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return records;
    auto record = mapper(stmt);
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
}

Result<int64_t> insert_snapshot_row(Connection& conn, std::string_view project_state, std::string_view trigger,
                                    const std::optional<std::string>& label, int64_t layout);

}  // namespace

void to_json(nlohmann::ordered_json& out, const SpecEvent& event) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["timestamp"] = event.timestamp;
  out["entity_type"] = event.entity_type;
  out["entity_id"] = event.entity_id;
  out["event_type"] = event.event_type;
  out["field_changed"] = optional(event.field_changed);
  out["old_value"] = optional(event.old_value);
  out["new_value"] = optional(event.new_value);
  out["actor"] = event.actor;
  out["actor_detail"] = event.actor_detail;
  out["snapshot_id"] = optional(event.snapshot_id);
}

void to_json(nlohmann::ordered_json& out, const SpecSnapshot& snapshot) {
  out = nlohmann::ordered_json::object();
  out["id"] = snapshot.id;
  out["timestamp"] = snapshot.timestamp;
  out["project_state"] = snapshot.project_state;
  out["trigger"] = snapshot.trigger;
  out["label"] = snapshot.label ? nlohmann::ordered_json(*snapshot.label) : nlohmann::ordered_json(nullptr);
}

Result<int64_t> log_event(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                          std::string_view event_type, const std::optional<std::string>& field_changed,
                          const std::optional<std::string>& old_value,
                          const std::optional<std::string>& new_value, std::string_view actor,
                          const std::optional<std::string>& actor_detail, std::optional<int64_t> snapshot_id) {
  // An absent detail is the empty text, never NULL.
  std::string_view detail = actor_detail ? std::string_view(*actor_detail) : std::string_view("");
  auto status = conn.execute(kInsertEvent, entity_type, entity_id, event_type, field_changed, old_value, new_value,
                             actor, detail, snapshot_id);
  if (!status) {
    if (is_constraint_violation(status.error())) {
      return fail_other(
          fmt::format("constraint violation logging event: {}/{}/{}", entity_type, event_type, actor));
    }
    return fail(status.error());
  }
  return conn.last_insert_rowid();
}

Result<std::vector<SpecEvent>> get_events(Connection& conn, std::string_view entity_type,
                                          std::string_view entity_id, std::optional<int64_t> limit) {
  auto stmt = conn.prepare(limit ? kSelectEventsLimited : kSelectEvents);
  if (!stmt) return fail(stmt.error());
  Status bound = limit ? stmt->bind_all(entity_type, entity_id, *limit) : stmt->bind_all(entity_type, entity_id);
  if (!bound) return fail(bound.error());
  return collect<SpecEvent>(*stmt, row_to_event);
}

Result<std::vector<SpecEvent>> get_events_of_entities(Connection& conn, std::string_view entities_json,
                                                      int64_t limit) {
  auto stmt = conn.prepare(
      "SELECT e.id, e.timestamp, e.entity_type, e.entity_id, e.event_type, e.field_changed, e.old_value, "
      "e.new_value, e.actor, e.actor_detail, e.snapshot_id FROM json_each(?1) AS j JOIN spec_event AS e "
      "ON e.entity_type = json_extract(j.value, '$[0]') AND e.entity_id = json_extract(j.value, '$[1]') "
      "ORDER BY e.id DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(entities_json, limit); !bound) return fail(bound.error());
  return collect<SpecEvent>(*stmt, row_to_event);
}

Result<int64_t> create_snapshot(Connection& conn, std::string_view project_state, std::string_view trigger,
                                const std::optional<std::string>& label) {
  return insert_snapshot_row(conn, project_state, trigger, label, snapshot_store::kLayoutDocument);
}

Result<int64_t> create_parts_snapshot(Connection& conn, std::string_view part_list, std::string_view trigger,
                                      const std::optional<std::string>& label) {
  return insert_snapshot_row(conn, part_list, trigger, label, snapshot_store::kLayoutParts);
}

Result<std::optional<StoredSnapshot>> newest_stored_snapshot(Connection& conn) {
  auto stmt = conn.prepare("SELECT id, project_state, layout FROM spec_snapshot ORDER BY id DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredSnapshot>{};
  StoredSnapshot stored;
  if (auto s = take(stmt->int64(0), stored.id); !s) return fail(s.error());
  if (auto s = take(stmt->text(1), stored.project_state); !s) return fail(s.error());
  if (auto s = take(stmt->int64(2), stored.layout); !s) return fail(s.error());
  return std::optional<StoredSnapshot>(std::move(stored));
}

Result<StoredSnapshot> get_stored_snapshot(Connection& conn, int64_t id) {
  auto stmt = conn.prepare("SELECT id, project_state, layout FROM spec_snapshot WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(QuorvaneError::not_found(fmt::format("snapshot not found: {}", id)));
  StoredSnapshot stored;
  if (auto s = take(stmt->int64(0), stored.id); !s) return fail(s.error());
  if (auto s = take(stmt->text(1), stored.project_state); !s) return fail(s.error());
  if (auto s = take(stmt->int64(2), stored.layout); !s) return fail(s.error());
  return stored;
}

namespace {

Result<int64_t> insert_snapshot_row(Connection& conn, std::string_view project_state, std::string_view trigger,
                                const std::optional<std::string>& label, int64_t layout) {
  auto status = layout == snapshot_store::kLayoutDocument
                    ? conn.execute(kInsertSnapshot, project_state, trigger, label)
                    : conn.execute(kInsertPartsSnapshot, project_state, trigger, label, layout);
  if (!status) {
    if (is_constraint_violation(status.error())) {
      // The trigger is the caller's text: whatever words it holds, a refusal is our server error.
      return fail(QuorvaneError::internal(fmt::format("constraint violation creating snapshot: trigger='{}'", trigger)));
    }
    return fail(status.error());
  }
  return conn.last_insert_rowid();
}

// A row's document: its text as stored, or put back together from its parts.
Status expand_snapshot_document(Connection& conn, SpecSnapshot& snapshot, int64_t layout) {
  if (layout == snapshot_store::kLayoutDocument) return {};
  if (layout != snapshot_store::kLayoutParts) {
    return fail(QuorvaneError::database(fmt::format("snapshot {} has an unknown layout {}", snapshot.id, layout)));
  }
  auto document = snapshot_store::assemble(
      snapshot.project_state, [&conn](const std::vector<std::string>& hashes) {
        return snapshot_store::read_parts(conn, hashes);
      });
  if (!document) return fail(document.error());
  snapshot.project_state = std::move(*document);
  return {};
}

}  // namespace

Result<SpecSnapshot> get_snapshot(Connection& conn, int64_t id) {
  auto stmt = conn.prepare(kSelectSnapshot);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(QuorvaneError::not_found(fmt::format("snapshot not found: {}", id)));
  auto snapshot = row_to_snapshot(*stmt);
  if (!snapshot) return fail(snapshot.error());
  auto layout = stmt->int64(5);
  if (!layout) return fail(layout.error());
  stmt->reset();
  if (auto s = expand_snapshot_document(conn, *snapshot, *layout); !s) return fail(s.error());
  return snapshot;
}

Result<std::vector<SpecSnapshot>> list_snapshots(Connection& conn) {
  std::vector<std::pair<SpecSnapshot, int64_t>> rows;
  {
    auto stmt = conn.prepare(kListSnapshots);
    if (!stmt) return fail(stmt.error());
    auto mapped = collect<std::pair<SpecSnapshot, int64_t>>(
        *stmt, [](const Statement& row) -> Result<std::pair<SpecSnapshot, int64_t>> {
          auto snapshot = row_to_snapshot(row);
          if (!snapshot) return fail(snapshot.error());
          auto layout = row.int64(5);
          if (!layout) return fail(layout.error());
          return std::make_pair(std::move(*snapshot), *layout);
        });
    if (!mapped) return fail(mapped.error());
    rows = std::move(*mapped);
  }
  std::vector<SpecSnapshot> snapshots;
  snapshots.reserve(rows.size());
  for (auto& [snapshot, layout] : rows) {
    if (auto s = expand_snapshot_document(conn, snapshot, layout); !s) return fail(s.error());
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

Result<SpecEvent> row_to_event(const Statement& row) {
  SpecEvent event;
  auto id = row.int64(0);
  if (!id) return fail(id.error());
  event.id = *id;

  struct RequiredText {
    int column;
    std::string* field;
  };
  for (auto [column, field] : {RequiredText{1, &event.timestamp}, RequiredText{2, &event.entity_type},
                               RequiredText{3, &event.entity_id}, RequiredText{4, &event.event_type},
                               RequiredText{8, &event.actor}, RequiredText{9, &event.actor_detail}}) {
    auto value = row.text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }

  struct OptionalText {
    int column;
    std::optional<std::string>* field;
  };
  for (auto [column, field] : {OptionalText{5, &event.field_changed}, OptionalText{6, &event.old_value},
                               OptionalText{7, &event.new_value}}) {
    auto value = row.optional_text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }

  auto snapshot_id = row.optional_int64(10);
  if (!snapshot_id) return fail(snapshot_id.error());
  event.snapshot_id = *snapshot_id;
  return event;
}

Result<SpecSnapshot> row_to_snapshot(const Statement& row) {
  SpecSnapshot snapshot;
  auto id = row.int64(0);
  if (!id) return fail(id.error());
  snapshot.id = *id;
  for (auto [column, field] : {std::pair{1, &snapshot.timestamp}, std::pair{2, &snapshot.project_state},
                               std::pair{3, &snapshot.trigger}}) {
    auto value = row.text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  auto label = row.optional_text(4);
  if (!label) return fail(label.error());
  snapshot.label = std::move(*label);
  return snapshot;
}

}  // namespace quorvane::db::version
