// The project endpoints for the user interface (/api/v1/internal) and for agents (/api/v1/mcp).
//
// list_projects_handler pages the projects newest first (PaginatedResponse of Project).
// create_project answers 201, delete_project 204 (after taking out of the project's folder what
// the product installed there); create, update and delete rewrite the discovery manifest.
// Refusals: a duplicate name 409; a missing project 404 "project not found: {id}".
// How it does this, and why: NOTES.md beside this file ("Project endpoints").
#pragma once

#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::project {

struct CreateProjectRequest {
  std::string name;
  std::string goal_statement;
  std::optional<std::string> description;
  std::optional<std::string> tech_stack;
  std::optional<std::string> constraints;
  std::optional<std::string> non_goals;
  std::optional<std::string> agent_adapter_id;

  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.required("goal_statement", goal_statement);
    r.optional("description", description);
    r.optional("tech_stack", tech_stack);
    r.optional("constraints", constraints);
    r.optional("non_goals", non_goals);
    r.optional("agent_adapter_id", agent_adapter_id);
  }
};

// An absent or null member keeps the stored value.
struct UpdateProjectRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> goal_statement;
  std::optional<std::string> tech_stack;
  std::optional<std::string> constraints;
  std::optional<std::string> non_goals;
  std::optional<std::string> agent_adapter_id;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("description", description);
    r.optional("goal_statement", goal_statement);
    r.optional("tech_stack", tech_stack);
    r.optional("constraints", constraints);
    r.optional("non_goals", non_goals);
    r.optional("agent_adapter_id", agent_adapter_id);
  }
};

Response list_projects_handler(const app::StateHandle& state, Request& request);
Response create_project(const app::StateHandle& state, Request& request);
Response get_project(const app::StateHandle& state, Request& request);
Response get_project_mcp(const app::StateHandle& state, Request& request);
Response update_project(const app::StateHandle& state, Request& request);
Response delete_project(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::project
