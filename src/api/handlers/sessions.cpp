#include "api/handlers/sessions.h"

#include <fmt/format.h>
#include <algorithm>
#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/context_node_mcp.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "text/unicode_text.h"
#include "logging/log.h"
#include "context_engine/context_selection.h"
#include "context_engine/drift.h"

namespace quorvane::api::handlers::sessions {

namespace {

using errors::ApiError;
namespace unicode_text = text::unicode_text;

constexpr std::string_view kTokenProjectMismatch = "project token does not match requested project";

// The agents whose MCP entries name themselves, as the hook client names them in its keys.
constexpr std::string_view kMcpAgents[] = {"claude-code", "codex", "cursor", "gemini", "antigravity"};

using support::refuse;

// A refused declaration: a scope too long is the client's fault, anything else a missing session.
// Only a description of one word yields a scope that long (several words are cut short), and the
// caller knows the argument, not the scope derived from it.
ApiError declaration_refused(const QuorvaneError& error) {
  if (error.hint() == ErrorHint::Invalid) {
    return ApiError::bad_request(fmt::format(
        "description is a single word of more than {} bytes: describe the work in words separated by spaces",
        session::kMaxDeclaredScopeBytes));
  }
  return ApiError::not_found(error.message());
}

// One code point of valid UTF-8 at `at`: its value and length; an invalid byte reads as itself
// with length 1 and is never a letter or number.
std::pair<utf8proc_int32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                 static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (length <= 0) return {-1, 1};
  return {code_point, static_cast<std::size_t>(length)};
}

bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [code_point, length] = next_code_point(text, at);
    if (code_point >= 0 && unicode_text::is_white_space(static_cast<char32_t>(code_point))) return true;
    at += length;
  }
  return false;
}

// Whether byte `at` begins a character (is not a UTF-8 continuation byte).
bool at_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string ListSessionsQuery::debug() const {
  std::string workspace = workspace_id ? fmt::format("Some({:?})", *workspace_id) : "None";
  return fmt::format("ListSessionsQuery {{ workspace_id: {} }}", workspace);
}

std::string extract_scope(std::string_view description) {
  std::string_view trimmed = unicode_text::trim(description);
  if (trimmed.empty()) return "";
  std::string lower = unicode_text::to_lower(trimmed);
  if (!has_white_space(trimmed)) return lower;

  std::string slug;
  slug.reserve(lower.size());
  for (std::size_t at = 0; at < lower.size();) {
    auto [code_point, length] = next_code_point(lower, at);
    if (code_point >= 0 && unicode_text::is_alphanumeric(static_cast<char32_t>(code_point))) {
      slug.append(lower, at, length);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
    at += length;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > kMaxScopeBytes) {
    std::size_t cut = kMaxScopeBytes;
    while (cut > 0 && !at_boundary(slug, cut)) --cut;
    slug.resize(cut);
  }
  return slug;
}

Response list_sessions(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ListSessionsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span("list_sessions", {{"query", query->debug()}});
  return Response::json_text(200, state->sessions.list_sessions_json(query->workspace_id));
}

Response get_session_events(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("get_session_events", {{"id", fmt::format("{:?}", id)}, {"session_id", id}});
  auto session = state->sessions.get_session(id);
  if (!session) return refuse("get_session_events", ApiError::not_found("session not found"));
  // A sorted object: its members come in alphabetical order.
  nlohmann::json summary = {
      {"created_at", session->created_at},
      {"declared_scope", session->declared_scope ? nlohmann::json(*session->declared_scope) : nlohmann::json()},
      {"injected_node_count", session->injected_node_ids.size()},
      {"project_id", session->project_id},
      {"session_id", session->id},
      {"touched_files", session->touched_files},
  };
  return Response::json(200, summary);
}

Response declare_intent(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<DeclareIntentRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("declare_intent", {{"id", fmt::format("{:?}", id)}, {"session_id", id}});
  constexpr std::string_view handler = "declare_intent";

  if (const auto* scope = request.extension<middleware::project_token::ProjectScope>()) {
    auto session = state->sessions.get_session(id);
    if (!session) return refuse(handler, ApiError::not_found(fmt::format("session not found: {}", id)));
    if (session->project_id != scope->project_id) {
      return refuse(handler, ApiError::forbidden(std::string(kTokenProjectMismatch)));
    }
  }

  std::string declared = extract_scope(body->description);
  if (auto stored = state->sessions.declare_intent(id, declared, body->description); !stored) {
    return refuse(handler, declaration_refused(stored.error()));
  }

  std::size_t selected = 0;
  {
    auto conn = state->db->lock();
    auto session = state->sessions.get_session(id);
    if (!session) return refuse(handler, ApiError::not_found("session not found"));
    auto items = context_engine::context_selection::select_context(*conn, session->project_id, body->description,
                                                             kIntentSelectionLimit);
    if (!items) return refuse(handler, ApiError::internal(items.error().display(), items.error()));
    selected = items->size();
  }
  nlohmann::json answer = {{"declared_scope", declared}, {"resolved_node_count", selected}, {"session_id", id}};
  return Response::json(200, answer);
}

Response declare_intent_mcp(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<DeclareIntentMcpRequest>(request);
  if (!body) return std::move(body.error());
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  const std::string project_id = scope ? scope->project_id : std::string();
  // The description is the agent's own text: the span carries ids only.
  logging::Span span("declare_intent_mcp", {{"project_id", project_id}});
  constexpr std::string_view handler = "declare_intent_mcp";
  if (!scope) return refuse(handler, ApiError::unauthorized("missing project scope"));

  std::optional<std::string> agent;
  if (auto named = request.headers.get(kAgentHeader)) {
    if (std::find(std::begin(kMcpAgents), std::end(kMcpAgents), *named) == std::end(kMcpAgents)) {
      return refuse(handler, ApiError::bad_request(fmt::format(
                                 "unknown agent in {}: expected claude-code, codex, cursor, gemini or antigravity",
                                 kAgentHeader)));
    }
    agent = std::string(*named);
  }

  // An empty session id names no session: the same as leaving it out.
  if (body->session_id && body->session_id->empty()) body->session_id.reset();
  // A description no session could take is refused before any session is looked for or started.
  std::string declared = extract_scope(body->description);
  if (declared.size() > session::kMaxDeclaredScopeBytes) {
    return refuse(handler, declaration_refused(QuorvaneError::invalid("declared scope too long")));
  }

  std::string id;
  if (body->session_id) {
    auto session = state->sessions.get_session_summary(*body->session_id);
    if (!session) return refuse(handler, ApiError::not_found(fmt::format("session not found: {}", *body->session_id)));
    if (session->project_id != project_id) return refuse(handler, ApiError::forbidden(std::string(kTokenProjectMismatch)));
    id = session->id;
  } else if (agent) {
    // The calling agent's own session, never another agent's; one is started for it when it has
    // none (its hooks take that session over when they come). With two of its sessions open (two
    // terminals) either could be the caller: the intent of one must never land on the other.
    auto live = state->sessions.sessions_of_agent(project_id, *agent);
    if (live.count > 1) {
      return refuse(handler, ApiError::conflict(fmt::format(
                                 "{} {} sessions are open in this project, so this intent cannot be bound without "
                                 "your session id: call quorvane_declare_intent again with session_id set to the "
                                 "Quorvane session id you were given when your session started",
                                 live.count, *agent)));
    }
    if (live.newest) {
      id = live.newest->id;
    } else {
      auto created = state->sessions.create_agent_session(project_id, *agent);
      if (!created) return refuse(handler, ApiError::internal(created.error().message(), created.error()));
      id = std::move(*created);
    }
  } else if (std::size_t open = state->sessions.count_sessions_of_project(project_id); open > 0) {
    // Neither a session nor an agent named (a generic MCP client): any open session could be
    // another agent's, and an intent bound to it would steer that agent. Only the caller can say.
    return refuse(handler, ApiError::conflict(fmt::format(
                               "{} {} open in this project and this call names neither its session nor its agent, "
                               "so this intent cannot be bound to a session for certain: call "
                               "quorvane_declare_intent again with session_id set to the Quorvane session id you "
                               "were given when your session started",
                               open, open == 1 ? "session is" : "sessions are")));
  } else {
    // No session open at all: the caller's is the only one there can be, started for it.
    auto created = state->sessions.create_session_with_workspace(project_id, std::nullopt);
    if (!created) return refuse(handler, ApiError::internal(created.error().message(), created.error()));
    id = std::move(*created);
  }

  if (auto stored = state->sessions.declare_intent(id, declared, body->description); !stored) {
    return refuse(handler, declaration_refused(stored.error()));
  }
  std::expected<context_node_mcp::DeclareIntentPayload, ApiError> payload;
  Result<std::vector<std::string>> scope_names;
  {
    auto conn = state->db->lock();
    payload = context_node_mcp::build_declare_intent_payload(*conn, project_id, body->description, {});
    scope_names = context_engine::drift::project_scope_names(*conn, project_id);
  }
  if (!payload) return refuse(handler, payload.error());
  if (!scope_names) return refuse(handler, ApiError::internal(scope_names.error().display(), scope_names.error()));
  std::size_t selected = 0;
  for (const auto& pointer : payload->suggested_starts) selected += pointer.graph == "spec" ? 1 : 0;

  nlohmann::ordered_json pointers = context_node_mcp::to_json(*payload);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["declared_scope"] = declared;
  answer["project_map"] = std::move(pointers["project_map"]);
  answer["resolved_node_count"] = selected;
  // The names an agent can declare to have its edits judged against that part of the project.
  answer["scope_names"] = std::move(*scope_names);
  answer["session_id"] = id;
  answer["suggested_starts"] = std::move(pointers["suggested_starts"]);
  return Response::json(200, answer);
}

}  // namespace quorvane::api::handlers::sessions
