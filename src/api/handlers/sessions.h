// The agent session endpoints: GET /api/v1/internal/sessions (optionally ?workspace_id=, byte for
// byte), GET /api/v1/internal/sessions/:id/events (a six-member summary, keys in alphabetical
// order) and POST .../sessions/:id/declare-intent on both families.
// Refusals: on the agent family, a session of another project 403 "project token does not match
// requested project"; a derived scope over session::kMaxDeclaredScopeBytes 400 (the earlier scope
// stays); an unknown kAgentHeader value 400; two live sessions of the named agent 409.
// extract_scope turns a description into the declared scope (one word lower-cased, several a
// slug of at most 64 bytes).
// How it does this, and why: NOTES.md beside this file ("Agent sessions").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::sessions {

inline constexpr std::size_t kMaxScopeBytes = 64;
inline constexpr std::size_t kIntentSelectionLimit = 5;
// The header the MCP server passes on from the agent's MCP entry.
inline constexpr std::string_view kAgentHeader = "X-Quorvane-Agent";

struct ListSessionsQuery {
  std::optional<std::string> workspace_id;

  template <typename R>
  void read(R& r) {
    r.optional("workspace_id", workspace_id);
  }
  // "ListSessionsQuery { workspace_id: ... }", for the log span.
  std::string debug() const;
};

struct DeclareIntentRequest {
  std::string description;

  template <typename R>
  void read(R& r) {
    r.required("description", description);
  }
};

struct DeclareIntentMcpRequest {
  std::string description;
  std::optional<std::string> session_id;

  template <typename R>
  void read(R& r) {
    r.required("description", description);
    r.optional("session_id", session_id);
  }
};

std::string extract_scope(std::string_view description);

Response list_sessions(const app::StateHandle& state, Request& request);
Response get_session_events(const app::StateHandle& state, Request& request);
// Serves both families; the project-token guard's scope, when present, must own the session.
Response declare_intent(const app::StateHandle& state, Request& request);
Response declare_intent_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::sessions
