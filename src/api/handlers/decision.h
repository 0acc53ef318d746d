// The decision endpoints: record, change, read, page and delete a project's decisions for the
// user interface (/api/v1/internal); record and page the token's own project's decisions for
// agents (/api/v1/mcp).
// Refusals: oversized texts 400 "{} exceeds maximum size of {} bytes"; a task of another project
// 400; an agent body naming another project 403; a forbids that is not a JSON array of strings
// 400; a version event that cannot be written 500 "version log failed: {}" (nothing stays).
// How it does this, and why: NOTES.md beside this file ("Decision endpoints").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::db::decision {
struct Decision;
}

namespace quorvane::api::handlers::decision {

inline constexpr std::size_t kMaxDecisionBytes = 10000;
inline constexpr std::size_t kMaxRationaleBytes = 50000;
inline constexpr std::size_t kMaxAlternativesBytes = 50000;

struct CreateDecisionRequest {
  static constexpr std::string_view kRecordName = "CreateDecisionRequest";

  std::string project_id;
  std::optional<std::string> task_id;
  std::string decision;
  std::string rationale;
  std::optional<std::string> alternatives_considered;
  std::optional<std::string> made_by;
  std::optional<std::string> agent_name;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("task_id", task_id);
    r.required("decision", decision);
    r.required("rationale", rationale);
    r.optional("alternatives_considered", alternatives_considered);
    r.optional("made_by", made_by);
    r.optional("agent_name", agent_name);
  }
};

// An absent or null member keeps the stored value. forbids is the JSON text of an array of
// strings, sent as a string.
struct UpdateDecisionRequest {
  static constexpr std::string_view kRecordName = "UpdateDecisionRequest";

  std::optional<std::string> decision;
  std::optional<std::string> rationale;
  std::optional<std::string> alternatives_considered;
  std::optional<std::string> forbids;

  template <typename R>
  void read(R& r) {
    r.optional("decision", decision);
    r.optional("rationale", rationale);
    r.optional("alternatives_considered", alternatives_considered);
    r.optional("forbids", forbids);
  }
};

// The three texts after an update: the body's where given, else the stored ones.
struct MergedDecision {
  std::string decision;
  std::string rationale;
  std::string alternatives_considered;
};

MergedDecision merge_decision_update(const db::decision::Decision& stored, const UpdateDecisionRequest& body);

Response create_decision(const app::StateHandle& state, Request& request);
Response create_decision_mcp(const app::StateHandle& state, Request& request);
Response update_decision_handler(const app::StateHandle& state, Request& request);
Response list_decisions(const app::StateHandle& state, Request& request);
Response list_decisions_mcp(const app::StateHandle& state, Request& request);
Response get_decision_by_id(const app::StateHandle& state, Request& request);
Response delete_decision(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::decision
