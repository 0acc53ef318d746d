// The records of the change review routes: the change event as stored and answered, the list,
// summary, sync, action and ingest inputs, and the summary and sync answers.
//
// ChangeEvent is one `change_event` row; its JSON form holds the 24 columns in table order,
// absent values as null, the reasons as the stored JSON array text (a string, not an array).
// row_to_change_event reads a row of kChangeEventSelect by position. ChangeSummary holds seven
// counts: total, expected, growth, drift, unknown, pending_review (review state "pending") and
// pending_attention (pending and classified drift or unknown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "ingest/ingestion.h"

namespace quorvane::api::handlers::changes_types {

inline constexpr std::string_view kChangeEventSelect =
    "SELECT id, project_id, session_id, timestamp, source, git_commit_hash, git_author, change_type, file_path, "
    "old_file_path, diff_summary, diff_stat, classification, classification_confidence, classification_reasons, "
    "matched_node_id, matched_task_id, matched_file_mapping_id, user_action, suggested_placement, "
    "ingested_node_id, sync_batch_id, created_at, reviewed_at FROM change_event";

struct ChangeEvent {
  std::string id;
  std::string project_id;
  std::optional<std::string> session_id;
  std::string timestamp;
  std::string source;
  std::optional<std::string> git_commit_hash;
  std::optional<std::string> git_author;
  std::string change_type;
  std::string file_path;
  std::optional<std::string> old_file_path;
  std::optional<std::string> diff_summary;
  std::optional<std::string> diff_stat;
  std::string classification;
  double classification_confidence = 0.0;
  std::string classification_reasons;
  std::optional<std::string> matched_node_id;
  std::optional<std::string> matched_task_id;
  std::optional<std::string> matched_file_mapping_id;
  std::string user_action;
  std::optional<std::string> suggested_placement;
  std::optional<std::string> ingested_node_id;
  std::optional<std::string> sync_batch_id;
  std::string created_at;
  std::optional<std::string> reviewed_at;
};

void to_json(nlohmann::ordered_json& out, const ChangeEvent& event);
Result<ChangeEvent> row_to_change_event(const db::Statement& row);

struct ChangeListParams {
  std::string project_id;
  std::optional<std::string> classification;
  std::optional<std::string> user_action;
  std::optional<std::string> since;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("classification", classification);
    r.optional("user_action", user_action);
    r.optional("since", since);
    r.optional("limit", limit);
    r.optional("offset", offset);
  }
};

struct SummaryParams {
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
};

struct ChangeSummary {
  uint32_t total = 0, expected = 0, growth = 0, drift = 0, unknown = 0, pending_review = 0, pending_attention = 0;
};
void to_json(nlohmann::ordered_json& out, const ChangeSummary& summary);

struct SyncRequest {
  static constexpr std::string_view kRecordName = "SyncRequest";
  std::string project_id;
  std::optional<std::string> since_commit;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("since_commit", since_commit);
  }
};

// {"batch_id", "changes_detected", "summary"}.
struct SyncResult {
  std::string batch_id;
  uint32_t changes_detected = 0;
  ChangeSummary summary;
};
void to_json(nlohmann::ordered_json& out, const SyncResult& result);

struct SetActionRequest {
  static constexpr std::string_view kRecordName = "SetActionRequest";
  std::string user_action;
  template <typename R>
  void read(R& r) {
    r.required("user_action", user_action);
  }
};

using ingest::ingestion::IngestRequest;
using ingest::ingestion::IngestResult;
using ingest::ingestion::NewEdgeRequest;
using ingest::ingestion::NewFileMappingRequest;
using ingest::ingestion::NewNodeRequest;

}  // namespace quorvane::api::handlers::changes_types
