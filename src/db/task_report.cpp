/*
 * Checks and stores certificates as task report rows and reads them back singly or per task.
 * Creating a report validates first, then generates an id, inserts the trimmed text and returns
 * the row through get_task_report. Both readers go through read_all, which pairs the fixed column
 * list with row_to_task_report. The two JSON writers share one template, and no state is kept
 * between calls.
 */
#include "db/task_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "text/unicode_text.h"
#include "db/util.h"

namespace quorvane::db::task_report {

namespace {

// row_to_task_report reads these columns by number, so the order must match its indexes. Columns 3
// and 7, the session hint and the edge cases, are the ones that may be null.
constexpr std::string_view kColumns =
    "SELECT id, task_id, created_at, agent_session_hint, definitions, premises, analysis, edge_cases, "
    "counterexample, formal_conclusion, answer FROM task_report";

std::string trimmed(std::string_view text) { return std::string(text::unicode_text::trim(text)); }

template <typename... Args>
Result<std::vector<TaskReport>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  // The tail is joined directly to the table name, so it has to begin with a space.
  return read_rows(conn, fmt::format("{}{}", kColumns, tail), row_to_task_report, args...);
}

template <typename Json>
void write_json(Json& out, const TaskReport& r) {
  // An absent value becomes an explicit null, so the key is still written. Both branches build a
  // Json because the conditional needs a single type.
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  out = Json::object();
  out["id"] = r.id;
  out["task_id"] = r.task_id;
  out["created_at"] = r.created_at;
  out["agent_session_hint"] = optional(r.agent_session_hint);
  out["definitions"] = r.definitions;
  out["premises"] = r.premises;
  out["analysis"] = r.analysis;
  out["edge_cases"] = optional(r.edge_cases);
  out["counterexample"] = r.counterexample;
  out["formal_conclusion"] = r.formal_conclusion;
  out["answer"] = r.answer;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const TaskReport& report) { write_json(out, report); }
void to_json(nlohmann::json& out, const TaskReport& report) { write_json(out, report); }

Result<TaskReport> row_to_task_report(const Statement& row) {
  TaskReport r;
  Status s;
  // Each step assigns its outcome to s and tests it. Evaluation runs left to right and stops at
  // the first failure, so s then holds the error of exactly that column.
  if (!(s = take(row.text(0), r.id)) || !(s = take(row.text(1), r.task_id)) ||
      !(s = take(row.text(2), r.created_at)) || !(s = take(row.optional_text(3), r.agent_session_hint)) ||
      !(s = take(row.text(4), r.definitions)) || !(s = take(row.text(5), r.premises)) ||
      !(s = take(row.text(6), r.analysis)) || !(s = take(row.optional_text(7), r.edge_cases)) ||
      !(s = take(row.text(8), r.counterexample)) || !(s = take(row.text(9), r.formal_conclusion)) ||
      !(s = take(row.text(10), r.answer))) {
    return fail(s.error());
  }
  return r;
}

Result<TaskReport> create_task_report(Connection& conn, std::string_view task_id, const CertificateInput& certificate,
                                      const std::optional<std::string>& agent_session_hint) {
  // The array order decides which section is reported: if premises and analysis are both blank,
  // the error names premises. edge_cases is left out because it may be absent.
  const std::pair<std::string_view, const std::string*> sections[] = {
      {"definitions", &certificate.definitions},
      {"premises", &certificate.premises},
      {"analysis", &certificate.analysis},
      {"counterexample", &certificate.counterexample},
      {"formal_conclusion", &certificate.formal_conclusion},
  };
  for (auto [name, text] : sections) {
    if (text::unicode_text::trim(*text).empty()) {
      return fail_other(fmt::format("certificate field '{}' is required", name));
    }
  }
  const std::string& answer = certificate.answer;
  // The answer is compared untrimmed and with case, so "yes" and " YES" are both refused.
  if (answer != "YES" && answer != "NO" && answer != "PARTIAL") {
    return fail_other(fmt::format("certificate answer must be YES|NO|PARTIAL, got '{}'", answer));
  }
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  // Blank text turns into an absent value: "  " is stored as null, while " x " is stored as "x".
  std::optional<std::string> edge_cases;
  if (certificate.edge_cases) {
    auto text = trimmed(*certificate.edge_cases);
    if (!text.empty()) edge_cases = std::move(text);
  }
  if (auto s = conn.execute(
          "INSERT INTO task_report (id, task_id, agent_session_hint, definitions, premises, analysis, edge_cases, "
          "counterexample, formal_conclusion, answer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          *id, task_id, agent_session_hint, trimmed(certificate.definitions), trimmed(certificate.premises),
          trimmed(certificate.analysis), edge_cases, trimmed(certificate.counterexample),
          trimmed(certificate.formal_conclusion), answer);
      !s) {
    return fail(s.error());
  }
  // Reading the row back supplies created_at, which the insert does not name.
  return get_task_report(conn, *id);
}

Result<TaskReport> get_task_report(Connection& conn, std::string_view id) {
  auto reports = read_all(conn, " WHERE id = ?1", id);
  if (!reports) return fail(reports.error());
  if (reports->empty()) return fail(QuorvaneError::not_found(fmt::format("task report not found: {}", id)));
  return std::move(reports->front());
}

Result<std::vector<TaskReport>> list_task_reports(Connection& conn, std::string_view task_id) {
  // The task itself is not looked up, so an unknown task id gives an empty list, not an error.
  return read_all(conn, " WHERE task_id = ?1 ORDER BY created_at DESC, id DESC", task_id);
}

}  // namespace quorvane::db::task_report
