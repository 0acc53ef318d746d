// The agent session endpoints: GET /api/v1/internal/sessions (optionally ?workspace_id=, byte for
// byte), GET /api/v1/internal/sessions/:id/events (a six-member summary, keys in alphabetical
// order) and POST .../sessions/:id/declare-intent on both families.
//
// Declaring an intent stores extract_scope(description) as the session's declared scope (the scope
// the pre-tool-use hook scores drift against) and answers how many context nodes select_context
// picks for the description, at most 5. On the agent family the session must belong to the token's
// project, else 403 "project token does not match requested project": a token of one project never
// steers another project's drift advice. The scope is stored before the selection runs, so a failed
// selection leaves it stored. A derived scope over session::kMaxDeclaredScopeBytes (a description
// of one such word) is refused with 400 naming the description, and the earlier scope stays.
//
// POST /api/v1/mcp/sessions/declare-intent (declare_intent_mcp) is the agents' form that the MCP
// tool calls: the body's optional `session_id` names the session (of the token's project). Without
// it, the header kAgentHeader names the calling agent (claude-code, codex, cursor, gemini,
// antigravity; any other value 400): the live session of that agent in the project is meant, never
// another agent's, and without one a session is started for that agent; with more than one (two
// terminals) the caller is not known and the answer is 409, asking for the session id. Without the header
// either, the project's newest live session is meant, and without one a new session is started. It
// declares the scope the same way and answers, besides the three members above, the ranked context
// pointers of the context-pointers route for the description and the project's scope names
// (drift::project_scope_names), so the agent can declare one: {"declared_scope", "project_map",
// "resolved_node_count", "scope_names", "session_id", "suggested_starts"}, keys in alphabetical
// order, resolved_node_count being the number of context nodes among the pointers. Both forms keep
// the description's words beside the scope.
//
// extract_scope: white space (Unicode White_Space) trimmed; one word is lower-cased and kept
// otherwise as it is; several words become a slug: lower-cased, every run of characters that are
// not Unicode letters or numbers one "-", none leading or trailing, cut to 64 bytes (back to a
// character boundary when the cut would split one).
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
