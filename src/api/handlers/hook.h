// The hook-record endpoints for the user interface (/api/v1/internal) and agents (/api/v1/mcp).
//
// list_hooks / list_hooks_mcp page a project's records newest first (PaginatedResponse of Hook,
// cursor "<created_at>|<id>"); the agent route lists the token's own project whatever the query
// says. get_hooks_by_trigger / get_hooks_by_trigger_mcp answer the active records of exactly
// that trigger event, priority descending; the agent route answers 403 "project token does not
// match requested project" when its query names another project. create_hook validates (name,
// trigger event, action, tool filter), stores and answers 201; update_hook validates the members
// present (also each install target against the five agent ids), then answers 404 for an unknown
// id, rewrites the row and install targets in one transaction and answers 200. delete_hook
// answers 204, then 404 for a second try. Writes take the follow-up path: one "create" or
// "delete" event, or one "update" event per changed field (name, trigger_event, action,
// priority, active, drift_threshold, fail_mode, install_targets when given; tool_filter is not
// versioned), the snapshot check after updates, the Markdown mirror; no search index, no session
// digest. The actor comes from "X-Quorvane-Actor". Log spans carry the actor and ids only, never
// headers or bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace quorvane::api::handlers::hook {

struct CreateHookRequest {
  std::string project_id;
  std::string name;
  std::string trigger_event;
  std::string action;
  std::optional<int64_t> priority;
  std::optional<bool> active;
  std::optional<std::string> tool_filter;
  std::optional<std::string> drift_threshold;
  std::optional<std::string> fail_mode;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("name", name);
    r.required("trigger_event", trigger_event);
    r.required("action", action);
    r.optional("priority", priority);
    r.optional("active", active);
    r.optional("tool_filter", tool_filter);
    r.optional("drift_threshold", drift_threshold);
    r.optional("fail_mode", fail_mode);
  }
};

// An absent or null member keeps the stored value.
struct UpdateHookRequest {
  std::optional<std::string> name;
  std::optional<std::string> trigger_event;
  std::optional<std::string> action;
  std::optional<int64_t> priority;
  std::optional<bool> active;
  std::optional<std::string> tool_filter;
  std::optional<std::string> drift_threshold;
  std::optional<std::string> fail_mode;
  std::optional<std::vector<std::string>> install_targets;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("trigger_event", trigger_event);
    r.optional("action", action);
    r.optional("priority", priority);
    r.optional("active", active);
    r.optional("tool_filter", tool_filter);
    r.optional("drift_threshold", drift_threshold);
    r.optional("fail_mode", fail_mode);
    r.optional("install_targets", install_targets);
  }
};

// The query of GET /hooks; the trigger event is compared verbatim, not validated.
struct HookFilterQuery {
  std::string project_id;
  std::string trigger_event;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("trigger_event", trigger_event);
  }
};

// The agent's query: project_id, when given, must be the token's own project.
struct HookFilterMcpQuery {
  std::optional<std::string> project_id;
  std::string trigger_event;

  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
    r.required("trigger_event", trigger_event);
  }
};

// The install targets a hook record may name.
bool is_agent_id(std::string_view text);

Response list_hooks(const app::StateHandle& state, Request& request);
Response list_hooks_mcp(const app::StateHandle& state, Request& request);
Response get_hooks_by_trigger(const app::StateHandle& state, Request& request);
Response get_hooks_by_trigger_mcp(const app::StateHandle& state, Request& request);
Response create_hook(const app::StateHandle& state, Request& request);
Response update_hook(const app::StateHandle& state, Request& request);
Response delete_hook(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::hook
