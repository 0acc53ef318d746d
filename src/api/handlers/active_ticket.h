// The project's active ticket: the task it is working on now (project.active_task_id).
//
// GET and PUT /api/v1/internal/projects/:project_id/active-ticket for the user interface, and
// GET and PUT /api/v1/mcp/project/active-ticket for the token's own project; both pairs share
// one implementation. Every answer is {"task": <Task> | null}. A PUT names a task (it must
// exist, and its phase must belong to the project, else 400 "task {} belongs to wrong project")
// or clears the ticket (task_id null or absent); the project must exist either way (404
// "project not found: {}"). The write refreshes the project's updated_at and nothing else: no
// version event, index, mirror, snapshot check or digest (the digest does not carry the ticket).
// Checks, write and re-read run under one hold of the main database's lock.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::active_ticket {

struct SetActiveTicketBody {
  std::optional<std::string> task_id;  // null or absent: clear

  template <typename R>
  void read(R& r) {
    r.optional("task_id", task_id);
  }
  // "SetActiveTicketBody { task_id: ... }", for the log span.
  std::string debug() const;
};

Response get_active_ticket(const app::StateHandle& state, Request& request);
Response set_active_ticket(const app::StateHandle& state, Request& request);
Response get_active_ticket_mcp(const app::StateHandle& state, Request& request);
Response set_active_ticket_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::active_ticket
