// The task endpoints: create, update, read, page and delete for the user interface
// (/api/v1/internal); update, read and page inside the token's own project for agents
// (/api/v1/mcp). Agents neither create nor delete tasks.
//
// Bodies are checked in declared order (name 1..255 bytes; spec and acceptance_criteria at most
// 50000; constraints and context_dependencies JSON text at most 100000); the status and its
// aliases are left to storage. Create runs the search index, one "create" event and the
// Markdown mirror of the task's project. Update runs the index, one "update" event per changed
// field (name, status, spec, constraints, acceptance_criteria, context_dependencies; stored
// values, so an alias is logged as what it became), the automatic snapshot check, the mirror
// and the session digest. Delete answers 204, takes the task's reports with it, clears the
// project's active task when it pointed there, and runs the index removal, one "delete" event,
// the mirror and the digest. Pages are newest first, by created_at then id, with the cursor
// "<created_at>|<id>". The agent routes check the scope before anything else: a task or phase
// of another project answers 404 "task {id} not found" / "phase {id} not found", exactly as
// one that exists nowhere. The digest is rebuilt in the project's root once the database locks
// are released. Log spans carry ids only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::task {

struct CreateTaskRequest {
  static constexpr std::string_view kRecordName = "CreateTaskRequest";

  std::string phase_id;
  std::string name;
  std::optional<std::string> status;
  std::optional<std::string> spec;
  std::optional<std::string> constraints;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> context_dependencies;

  template <typename R>
  void read(R& r) {
    r.required("phase_id", phase_id);
    r.required("name", name);
    r.optional("status", status);
    r.optional("spec", spec);
    r.optional("constraints", constraints);
    r.optional("acceptance_criteria", acceptance_criteria);
    r.optional("context_dependencies", context_dependencies);
  }
};

// An absent or null member keeps the stored value; the task's phase cannot change.
struct UpdateTaskRequest {
  static constexpr std::string_view kRecordName = "UpdateTaskRequest";

  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> spec;
  std::optional<std::string> constraints;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> context_dependencies;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("status", status);
    r.optional("spec", spec);
    r.optional("constraints", constraints);
    r.optional("acceptance_criteria", acceptance_criteria);
    r.optional("context_dependencies", context_dependencies);
  }
};

Response create_task(const app::StateHandle& state, Request& request);
Response update_task(const app::StateHandle& state, Request& request);
Response update_task_mcp(const app::StateHandle& state, Request& request);
Response get_task(const app::StateHandle& state, Request& request);
Response get_task_mcp(const app::StateHandle& state, Request& request);
Response list_tasks(const app::StateHandle& state, Request& request);
Response list_tasks_mcp(const app::StateHandle& state, Request& request);
Response delete_task(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::task
