// The task-report endpoints: list and file completion certificates of a task, for the user
// interface (/api/v1/internal) and for agents inside the token's own project (/api/v1/mcp).
//
// Each handler first makes sure the task exists (for agents: that its phase belongs to the
// token's project, else 404 "task {id} not found", as for an id that exists nowhere; the user
// interface gets "task not found: {id}"), then reads or writes under the same hold of the main
// database. A certificate refusal (an error whose message begins with "certificate ") answers
// 400; other errors take the common mapping. Listing answers {"reports": [...]}, newest first;
// filing answers 201 with the stored report. Reports run no follow-ups: no version event, no
// search index, no mirror, no digest, no snapshot check. Log spans carry ids only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/http.h"
#include "core/error.h"
#include "db/task_report.h"

namespace quorvane::api::handlers::task_report {

struct CreateReportBody {
  static constexpr std::string_view kRecordName = "CreateReportBody";

  db::task_report::CertificateInput certificate;
  std::optional<std::string> agent_session_hint;

  template <typename R>
  void read(R& r) {
    r.required("certificate", certificate);
    r.optional("agent_session_hint", agent_session_hint);
  }
};

// A certificate refusal becomes a 400 with the message unchanged; anything else the common mapping.
errors::ApiError map_create_error(const QuorvaneError& error);

Response list_task_reports(const app::StateHandle& state, Request& request);
Response create_task_report(const app::StateHandle& state, Request& request);
Response list_task_reports_mcp(const app::StateHandle& state, Request& request);
Response create_task_report_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::task_report
