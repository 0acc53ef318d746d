#include "api/handlers/changes_types.h"

namespace quorvane::api::handlers::changes_types {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ChangeEvent& event) {
  out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["project_id"] = event.project_id;
  out["session_id"] = optional_text(event.session_id);
  out["timestamp"] = event.timestamp;
  out["source"] = event.source;
  out["git_commit_hash"] = optional_text(event.git_commit_hash);
  out["git_author"] = optional_text(event.git_author);
  out["change_type"] = event.change_type;
  out["file_path"] = event.file_path;
  out["old_file_path"] = optional_text(event.old_file_path);
  out["diff_summary"] = optional_text(event.diff_summary);
  out["diff_stat"] = optional_text(event.diff_stat);
  out["classification"] = event.classification;
  out["classification_confidence"] = event.classification_confidence;
  out["classification_reasons"] = event.classification_reasons;
  out["matched_node_id"] = optional_text(event.matched_node_id);
  out["matched_task_id"] = optional_text(event.matched_task_id);
  out["matched_file_mapping_id"] = optional_text(event.matched_file_mapping_id);
  out["user_action"] = event.user_action;
  out["suggested_placement"] = optional_text(event.suggested_placement);
  out["ingested_node_id"] = optional_text(event.ingested_node_id);
  out["sync_batch_id"] = optional_text(event.sync_batch_id);
  out["created_at"] = event.created_at;
  out["reviewed_at"] = optional_text(event.reviewed_at);
}

Result<ChangeEvent> row_to_change_event(const db::Statement& row) {
  using db::take;
  ChangeEvent e;
  Status s;
  if (!(s = take(row.text(0), e.id)) || !(s = take(row.text(1), e.project_id)) ||
      !(s = take(row.optional_text(2), e.session_id)) || !(s = take(row.text(3), e.timestamp)) ||
      !(s = take(row.text(4), e.source)) || !(s = take(row.optional_text(5), e.git_commit_hash)) ||
      !(s = take(row.optional_text(6), e.git_author)) || !(s = take(row.text(7), e.change_type)) ||
      !(s = take(row.text(8), e.file_path)) || !(s = take(row.optional_text(9), e.old_file_path)) ||
      !(s = take(row.optional_text(10), e.diff_summary)) || !(s = take(row.optional_text(11), e.diff_stat)) ||
      !(s = take(row.text(12), e.classification)) || !(s = take(row.real(13), e.classification_confidence)) ||
      !(s = take(row.text(14), e.classification_reasons)) || !(s = take(row.optional_text(15), e.matched_node_id)) ||
      !(s = take(row.optional_text(16), e.matched_task_id)) ||
      !(s = take(row.optional_text(17), e.matched_file_mapping_id)) || !(s = take(row.text(18), e.user_action)) ||
      !(s = take(row.optional_text(19), e.suggested_placement)) ||
      !(s = take(row.optional_text(20), e.ingested_node_id)) || !(s = take(row.optional_text(21), e.sync_batch_id)) ||
      !(s = take(row.text(22), e.created_at)) || !(s = take(row.optional_text(23), e.reviewed_at))) {
    return fail(s.error());
  }
  return e;
}

void to_json(nlohmann::ordered_json& out, const ChangeSummary& summary) {
  out = nlohmann::ordered_json::object();
  out["total"] = summary.total;
  out["expected"] = summary.expected;
  out["growth"] = summary.growth;
  out["drift"] = summary.drift;
  out["unknown"] = summary.unknown;
  out["pending_review"] = summary.pending_review;
  out["pending_attention"] = summary.pending_attention;
}

void to_json(nlohmann::ordered_json& out, const SyncResult& result) {
  out = nlohmann::ordered_json::object();
  out["batch_id"] = result.batch_id;
  out["changes_detected"] = result.changes_detected;
  out["summary"] = nlohmann::ordered_json(result.summary);
}

}  // namespace quorvane::api::handlers::changes_types
