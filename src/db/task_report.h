// Task reports (main-database table `task_report`): completion certificates agents file
// against a task. Written once, never changed; they go only with their task.
//
// create_task_report checks the certificate before anything is written: the sections
// definitions, premises, analysis, counterexample and formal_conclusion, in that order, must
// not be empty after trimming Unicode white space (the no-break space included), else Other
// "certificate field '{}' is required" naming the first empty one; then the answer must be
// exactly "YES", "NO" or "PARTIAL", else Other "certificate answer must be YES|NO|PARTIAL, got
// '{}'" quoting it as received. These two are the only errors of this module that begin with
// "certificate ". The sections are stored trimmed; edge_cases empty after trimming is stored as
// absent; the session hint is stored as received. A task id that names no task fails on the
// foreign key (Database). Functions run on the caller's locked connection; no transaction.
// Lists are newest first, ties by id descending.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::task_report {

// requires: main lock; main read for the reads.

// A certificate as received; emptiness and the answer are checked when it is stored.
struct CertificateInput {
  std::string definitions;
  std::string premises;
  std::string analysis;
  std::optional<std::string> edge_cases;
  std::string counterexample;
  std::string formal_conclusion;
  std::string answer;

  // Field declaration for request readers: six required strings, edge_cases optional.
  template <typename R>
  void read(R& r) {
    r.required("definitions", definitions);
    r.required("premises", premises);
    r.required("analysis", analysis);
    r.optional("edge_cases", edge_cases);
    r.required("counterexample", counterexample);
    r.required("formal_conclusion", formal_conclusion);
    r.required("answer", answer);
  }
};

struct TaskReport {
  std::string id;
  std::string task_id;
  std::string created_at;
  std::optional<std::string> agent_session_hint;
  std::string definitions;
  std::string premises;
  std::string analysis;
  std::optional<std::string> edge_cases;
  std::string counterexample;
  std::string formal_conclusion;
  std::string answer;  // "YES", "NO" or "PARTIAL"

  bool operator==(const TaskReport&) const = default;
};

// The eleven keys in field order; agent_session_hint and edge_cases null when absent.
void to_json(nlohmann::ordered_json& out, const TaskReport& report);
void to_json(nlohmann::json& out, const TaskReport& report);

// Maps a row of the eleven columns in field order.
Result<TaskReport> row_to_task_report(const Statement& row);

Result<TaskReport> create_task_report(Connection& conn, std::string_view task_id, const CertificateInput& certificate,
                                      const std::optional<std::string>& agent_session_hint);
// Not found: "task report not found: {id}".
Result<TaskReport> get_task_report(Connection& conn, std::string_view id);
Result<std::vector<TaskReport>> list_task_reports(Connection& conn, std::string_view task_id);

}  // namespace quorvane::db::task_report
