// The drift endpoints: run a full drift check, set the file baseline, list and acknowledge
// stored reports; an agent runs its own project's check and lists its reports.
//
// A check runs the full check (without the database lock while it walks), then, under one hold of
// the lock, reads the project's drift threshold and stores the whole report as "full_scan"; it
// answers the report with its new id and only the entries at or above the threshold ("high" keeps
// high, "medium" high and medium, any other text everything); a project with no folder connected
// answers 409 "project has no repo_connection", logged as a warning. The baseline walks and digests
// the repository without the lock and replaces the project's baseline, answering {"files": n}; an
// unknown project answers 404 "project not found: {id}" and one with no folder 409 "project has no
// repo_connection", both logged as warnings.
// Lists answer at most `limit` (default 20) stored reports, newest first. Acknowledge answers 204;
// an unknown id 404 "drift report not found: {id}". Agent requests naming another project than the
// token's answer 403 "project token does not match requested project" and run nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "api/http.h"
#include "db/drift_types.h"

namespace quorvane::api::handlers::drift {

struct DriftCheckRequest {
  static constexpr std::string_view kRecordName = "DriftCheckRequest";
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
  std::string debug() const;
};

struct SetBaselineRequest {
  static constexpr std::string_view kRecordName = "SetBaselineRequest";
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
  std::string debug() const;
};

struct AcknowledgeReportRequest {
  static constexpr std::string_view kRecordName = "AcknowledgeReportRequest";
  std::string id;
  template <typename R>
  void read(R& r) {
    r.required("id", id);
  }
  std::string debug() const;
};

struct ListReportsQuery {
  std::string project_id;
  uint32_t limit = 20;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.defaulted("limit", limit);
  }
  std::string debug() const;
};

struct ListReportsMcpQuery {
  std::optional<std::string> project_id;
  uint32_t limit = 20;
  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
    r.defaulted("limit", limit);
  }
  std::string debug() const;
};

// The entries a threshold keeps, in their order.
std::vector<db::drift_types::DriftEntry> filter_by_threshold(
    const std::vector<db::drift_types::DriftEntry>& entries, std::string_view threshold);

// The full check, stored as "full_scan", answered filtered by the threshold.
std::expected<db::drift_types::DriftReport, errors::ApiError> run_drift_check_inner(const app::StateHandle& state,
                                                                                           const std::string& project_id);

Response run_drift_check_handler(const app::StateHandle& state, Request& request);
Response run_drift_check_mcp(const app::StateHandle& state, Request& request);
Response set_baseline_handler(const app::StateHandle& state, Request& request);
Response list_reports_handler(const app::StateHandle& state, Request& request);
Response list_reports_mcp(const app::StateHandle& state, Request& request);
Response acknowledge_report_handler(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::drift
