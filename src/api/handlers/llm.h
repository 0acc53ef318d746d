// The language-model endpoints of the user interface (/api/v1/internal) and the call frame they
// share.
// spec_decompose, POST /llm/spec-decompose: SpecDecomposeRequest → 200 SpecDecomposeResponse
// (the gateway's phases in its order, seven members each, nothing else).
// novi_coder_turn, POST /llm/novi-coder: NoviCoderTurnRequest → 200 with the gateway's answer
// body as it is; 503 "LLM service not configured" offline, then 503 "no session token for LLM
// request" with neither a bearer nor a static token.
// Every endpoint runs the sign-in pre-flight first (401 when the session is over, 503 when it
// could not be renewed) and retries once after an authentication failure with the stored session
// token (invoke_with_auth_retry); invoke_or_error answers 503 "LLM service not configured"
// without a gateway client.
// How it does this, and why: NOTES.md beside this file ("Language-model endpoints").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/http.h"
#include "api/session_token.h"
#include "app/state.h"
#include "gateway/gateway_client.h"

namespace quorvane::api::handlers::llm {

using gateway::GatewayClientError;
using gateway::GatewayResult;

inline constexpr std::string_view kServiceNotConfigured = "LLM service not configured";
inline constexpr std::string_view kNoSessionToken = "no session token for LLM request";
inline constexpr std::string_view kDefaultTurnFeature = "novi_coder";

// ---- Records ------------------------------------------------------------------------------------

struct ExistingPhase {
  std::string name;
  std::string description;
  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.required("description", description);
  }
};

struct SpecDecomposeRequest {
  std::string feature_description;
  nlohmann::json tech_stack;  // required, null allowed
  std::vector<std::string> constraints;
  std::vector<ExistingPhase> existing_phases;
  template <typename R>
  void read(R& r) {
    r.required("feature_description", feature_description);
    r.required("tech_stack", tech_stack);
    r.required("constraints", constraints);
    r.required("existing_phases", existing_phases);
  }
};

struct DecomposedPhase {
  std::string name;
  int32_t phase_order = 0;
  std::string description;
  std::vector<std::string> tasks;
  std::vector<std::string> dependencies;
  std::vector<std::string> deliverables;
  std::vector<std::string> acceptance_criteria;
  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.required("phase_order", phase_order);
    r.required("description", description);
    r.required("tasks", tasks);
    r.required("dependencies", dependencies);
    r.required("deliverables", deliverables);
    r.required("acceptance_criteria", acceptance_criteria);
  }
};

struct SpecDecomposeResponse {
  std::vector<DecomposedPhase> phases;
  template <typename R>
  void read(R& r) {
    r.required("phases", phases);
  }
};

// {"phases":[{name, phase_order, description, tasks, dependencies, deliverables,
// acceptance_criteria}, ...]} in that member order.
nlohmann::ordered_json to_json(const SpecDecomposeResponse& response);

// The gateway input of a decomposition: constraints, existing_phases ({description, name}),
// feature_description and tech_stack, always all four.
nlohmann::json spec_decompose_input(const SpecDecomposeRequest& request);

struct ConversationMessage {
  std::string role;
  std::string content;
  template <typename R>
  void read(R& r) {
    r.required("role", role);
    r.required("content", content);
  }
};

struct NoviCoderTurnRequest {
  std::string turn_id;
  std::optional<std::string> feature;
  std::vector<ConversationMessage> conversation_history;
  std::string latest_message;
  std::string current_step;
  std::optional<nlohmann::json> project_state;  // absent or null: none
  std::optional<nlohmann::json> context;        // absent or null: none
  template <typename R>
  void read(R& r) {
    r.required("turn_id", turn_id);
    r.optional("feature", feature);
    r.required("conversation_history", conversation_history);
    r.required("latest_message", latest_message);
    r.required("current_step", current_step);
    r.optional("project_state", project_state);
    r.optional("context", context);
  }
};

// The gateway input of a turn: conversation_history ({content, role} each), current_step,
// latest_message and, when the request holds one, project_state.
nlohmann::json build_turn_input(const NoviCoderTurnRequest& request);

// ---- The call frame -----------------------------------------------------------------------------

// The stored session token after an authentication failure (api::session_token::refresh_token_value).
using TokenRefresh = std::function<std::expected<std::optional<std::string>, errors::ApiError>()>;
// One gateway call, given the override token of the retry (none on the first attempt).
template <typename T>
using Attempt = std::function<GatewayResult<T>(const std::optional<std::string>& override_token)>;

// An Api error whose code is "unauthorized" in any letter case, or exactly "HTTP_401".
bool is_auth_failure(const GatewayClientError& error);

template <typename T>
std::expected<T, errors::ApiError> invoke_with_auth_retry(const TokenRefresh& refresh, const Attempt<T>& attempt) {
  auto first = attempt(std::nullopt);
  if (first) return std::move(*first);
  if (!is_auth_failure(first.error())) return std::unexpected(errors::ApiError::internal(first.error().display()));
  auto token = refresh();
  if (!token) return std::unexpected(std::move(token.error()));
  auto second = attempt(*token);
  if (second) return std::move(*second);
  if (is_auth_failure(second.error())) return std::unexpected(errors::ApiError::unauthorized(second.error().display()));
  return std::unexpected(errors::ApiError::internal(second.error().display()));
}

template <typename T>
std::expected<T, errors::ApiError> invoke_with_auth_retry(app::AppState& state, const Attempt<T>& attempt) {
  return invoke_with_auth_retry<T>([&state] { return api::session_token::refresh_token_value(state); }, attempt);
}

template <typename T>
std::expected<T, errors::ApiError> invoke_or_error(app::AppState& state, std::string_view feature, const nlohmann::json& input,
                                                   const std::optional<nlohmann::json>& context,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<std::string>& turn_id) {
  if (!state.gateway) return std::unexpected(errors::ApiError::service_unavailable(std::string(kServiceNotConfigured)));
  const app::state::GatewayClient client = *state.gateway;
  Attempt<gateway::InvokeResponse> attempt = [&](const std::optional<std::string>& override_token) {
    const std::optional<std::string>& token = override_token ? override_token : bearer;
    if (token) return client.invoke_with_token(feature, *token, input, context, turn_id);
    return client.invoke(feature, input, context);
  };
  auto answer = invoke_with_auth_retry<gateway::InvokeResponse>(state, attempt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  T out{};
  if (auto error = extract::from_json_value(answer->result, out, std::string())) {
    return std::unexpected(errors::ApiError::internal("failed to parse gateway response: " + *error));
  }
  return out;
}

// ---- Handlers -----------------------------------------------------------------------------------

Response spec_decompose(const app::StateHandle& state, Request& request);
Response novi_coder_turn(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::llm
