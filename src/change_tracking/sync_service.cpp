/*
 * Stores a list of changes as one batch and counts them by classification. ingest_raw_changes
 * opens a unit named sync_batch and runs ingest_all inside it, so one prepared writer and one
 * commit serve the whole list. An error returned by ingest_all ends the loop at that change and is
 * what makes the unit drop the rows and cursor moves already made.
 */
#include "change_tracking/sync_service.h"

#include "db/savepoint.h"
#include "logging/log.h"
#include "change_tracking/classification_service.h"
#include "change_tracking/cursor_persistence.h"

namespace quorvane::change_tracking::sync_service {

namespace {

using classification::ChangeClassification;

Result<SyncCounts> ingest_all(db::Connection& conn, const std::vector<db::RawChange>& changes,
                              std::string_view batch_id) {
  SyncCounts counts;
  if (changes.empty()) return counts;
  auto writer = classification_service::ChangeEventWriter::prepare(conn);
  if (!writer) return fail(writer.error());
  // Only the fallback: a change that carries its own sync_batch_id keeps it, so one call can store
  // rows under more than one batch id.
  const std::optional<std::string> batch(std::in_place, batch_id);
  for (const auto& change : changes) {
    auto stored = classification_service::classify_and_insert(conn, *writer, change, nullptr,
                                                              change.sync_batch_id ? change.sync_batch_id : batch);
    if (!stored) return fail(stored.error());
    // A failed cursor move does not leave the loop, so the change is still counted below and total
    // stays equal to the number of rows inserted.
    if (auto moved = cursor_persistence::apply(conn, change); !moved) {
      logging::warn("cursor persistence failed during batch ingest",
                    {{"error", moved.error().display()}, {"file_path", change.file_path}});
    }
    ++counts.total;
    // Two growth changes and one drift change give total 3, growth 2, drift 1.
    switch (stored->result.classification) {
      case ChangeClassification::Expected:
        ++counts.expected;
        break;
      case ChangeClassification::Growth:
        ++counts.growth;
        break;
      case ChangeClassification::Drift:
        ++counts.drift;
        break;
      case ChangeClassification::Unknown:
        ++counts.unknown;
        break;
    }
  }
  return counts;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SyncCounts& counts) {
  out = nlohmann::ordered_json::object();
  out["total"] = counts.total;
  out["expected"] = counts.expected;
  out["growth"] = counts.growth;
  out["drift"] = counts.drift;
  out["unknown"] = counts.unknown;
}

Result<SyncCounts> ingest_raw_changes(db::Connection& conn, const std::vector<db::RawChange>& changes,
                                      std::string_view batch_id) {
  // One commit for the whole batch, not one per row and cursor.
  return db::savepoint::in_unit(conn, "sync_batch", [&] { return ingest_all(conn, changes, batch_id); });
}

}  // namespace quorvane::change_tracking::sync_service
