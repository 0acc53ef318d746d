// The records of the change review routes: the change event as stored and answered, the list,
// summary, sync, action and ingest inputs, and the summary and sync answers.
//
// ChangeEvent is one `change_event` row (db::change_event). ChangeSummary holds seven
// counts: total, expected, growth, drift, unknown, pending_review (review state "pending") and
// pending_attention (pending and classified drift or unknown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/change_event.h"
#include "ingest/ingestion.h"

namespace quorvane::api::handlers::changes_types {

// One stored change event, answered as db::change_event writes it.
using ChangeEvent = db::change_event::ChangeEvent;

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
