// Stores one classified change as a `change_event` row.
//
// insert_change_event takes a fresh id from the database, writes the reasons as a compact JSON
// array of strings, and inserts the 18 columns the change and its classification give (id,
// project_id, session_id, source, git_commit_hash, git_author, change_type, file_path,
// old_file_path, diff_summary, diff_stat, classification, classification_confidence,
// classification_reasons, matched_node_id, matched_task_id, matched_file_mapping_id,
// sync_batch_id); the others take their defaults ("pending" review, the insert time). It answers
// the new id. A row the table refuses (an unknown project, say) is a Database error, nothing
// written. ChangeEventWriter does the same with one prepared statement for many rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "change_tracking/classification.h"
#include "db/raw_change.h"

namespace quorvane::session {
class SessionManager;
}

namespace quorvane::change_tracking::classification_service {

struct ClassifiedChange {
  const db::RawChange& change;
  classification::ChangeClassification classification;
  double confidence = 0.0;
  const std::vector<std::string>& reasons;
  std::optional<std::string> matched_node_id;
  std::optional<std::string> matched_task_id;
  std::optional<std::string> matched_file_mapping_id;
  std::optional<std::string> sync_batch_id;
};

class ChangeEventWriter {
 public:
  // requires: main lock, for the writer's whole life.
  static Result<ChangeEventWriter> prepare(db::Connection& conn);
  Result<std::string> insert(const ClassifiedChange& row);

 private:
  ChangeEventWriter(db::Connection& conn, db::Statement id, db::Statement insert)
      : conn_(&conn), id_(std::move(id)), insert_(std::move(insert)) {}
  db::Connection* conn_;
  db::Statement id_;
  db::Statement insert_;
};

// requires: main lock.
Result<std::string> insert_change_event(db::Connection& conn, const ClassifiedChange& row);

// One change through the whole of classification: gather_signals (with the session registry
// when given), classify_change, and the insert with the first governing node, the matched task
// and mapping, and `sync_batch_id`. Nothing is written when a step fails.
struct StoredChange {
  std::string id;
  classification::ClassificationResult result;
};
// requires: main lock.
Result<StoredChange> classify_and_insert(db::Connection& conn, ChangeEventWriter& writer,
                                         const db::RawChange& change, session::SessionManager* sessions,
                                         const std::optional<std::string>& sync_batch_id);

}  // namespace quorvane::change_tracking::classification_service
