/*
 * Writes the change summary and the sync result as JSON objects whose keys keep the order of
 * assignment, as ordered_json does; the sync result nests its summary through the same conversion.
 */
#include "api/handlers/changes_types.h"

namespace quorvane::api::handlers::changes_types {

void to_json(nlohmann::ordered_json& out, const ChangeSummary& summary) {
  // Starting from a new object drops anything out held before.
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
