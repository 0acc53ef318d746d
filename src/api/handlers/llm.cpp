/*
 * Forwards two language-model features to the gateway: decomposing a feature description into
 * phases, and one turn of a conversation. Both handlers read the body, make sure the session token
 * is valid, take the request's bearer and then call the gateway, and a failure at any step ends
 * the request. spec_decompose reads the reply into a typed record and writes it out again through
 * to_json, while novi_coder_turn passes on the gateway's JSON as received.
 */
#include "api/handlers/llm.h"

#include <cctype>

#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "core/ascii.h"
#include "logging/log.h"

namespace quorvane::api::handlers::llm {

nlohmann::ordered_json to_json(const SpecDecomposeResponse& response) {
  nlohmann::ordered_json phases = nlohmann::ordered_json::array();
  for (const auto& phase : response.phases) {
    nlohmann::ordered_json item;
    item["name"] = phase.name;
    item["phase_order"] = phase.phase_order;
    item["description"] = phase.description;
    item["tasks"] = phase.tasks;
    item["dependencies"] = phase.dependencies;
    item["deliverables"] = phase.deliverables;
    item["acceptance_criteria"] = phase.acceptance_criteria;
    phases.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["phases"] = std::move(phases);
  return body;
}

nlohmann::json spec_decompose_input(const SpecDecomposeRequest& request) {
  nlohmann::json existing = nlohmann::json::array();
  for (const auto& phase : request.existing_phases) {
    // Only the description and name of an existing phase are sent; with no existing phases the
    // gateway still gets an empty array.
    existing.push_back({{"description", phase.description}, {"name", phase.name}});
  }
  return {{"constraints", request.constraints},
          {"existing_phases", std::move(existing)},
          {"feature_description", request.feature_description},
          {"tech_stack", request.tech_stack}};
}

nlohmann::json build_turn_input(const NoviCoderTurnRequest& request) {
  nlohmann::json history = nlohmann::json::array();
  for (const auto& message : request.conversation_history) {
    history.push_back({{"content", message.content}, {"role", message.role}});
  }
  nlohmann::json input = {{"conversation_history", std::move(history)},
                          {"current_step", request.current_step},
                          {"latest_message", request.latest_message}};
  // Without a project state the key is left out altogether, so the gateway does not receive a null
  // for it.
  if (request.project_state) input["project_state"] = *request.project_state;
  return input;
}

// Only an error of kind Api can count as an authentication failure, whatever its code says.
// "HTTP_401" must match exactly, while "unauthorized" matches in any ASCII case: "Unauthorized"
// gives true, "http_401" gives false.
bool is_auth_failure(const GatewayClientError& error) {
  if (error.kind != GatewayClientError::Kind::Api) return false;
  if (error.code == "HTTP_401") return true;
  return core::ascii::iequals(error.code, "unauthorized");
}

Response spec_decompose(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "spec_decompose";
  auto body = extract::json_body<SpecDecomposeRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  // Comes after the body is read, so a malformed request is refused without touching the session
  // token.
  if (auto valid = api::session_token::ensure_valid_token(*state); !valid) return support::refuse(kHandler, valid.error());
  auto bearer = common::extract_bearer(request.headers);
  auto decomposed = invoke_or_error<SpecDecomposeResponse>(*state, "spec_decompose", spec_decompose_input(*body),
                                                           std::nullopt, bearer, std::nullopt);
  if (!decomposed) return support::refuse(kHandler, decomposed.error());
  return Response::json(200, to_json(*decomposed));
}

Response novi_coder_turn(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "novi_coder_turn";
  auto body = extract::json_body<NoviCoderTurnRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  if (auto valid = api::session_token::ensure_valid_token(*state); !valid) return support::refuse(kHandler, valid.error());
  auto bearer = common::extract_bearer(request.headers);
  const nlohmann::json input = build_turn_input(*body);
  const std::string feature = body->feature.value_or(std::string(kDefaultTurnFeature));
  if (!state->gateway) {
    return support::refuse(kHandler, errors::ApiError::service_unavailable(std::string(kServiceNotConfigured)));
  }
  // A local copy, so each attempt below uses the same client and does not read state->gateway
  // again.
  const app::state::GatewayClient client = *state->gateway;
  // The caller's bearer goes before the client's static token. With neither, the request is
  // refused here and no gateway call is made.
  std::optional<std::string> first_token = bearer ? bearer : client.static_auth_token();
  if (!first_token) return support::refuse(kHandler, errors::ApiError::service_unavailable(std::string(kNoSessionToken)));

  // Called with no override, the attempt sends first_token; called with one, it sends that token,
  // and the feature, input, context and turn id stay the same. The lambda captures locals by
  // reference, so it must not be kept beyond this function.
  Attempt<nlohmann::ordered_json> attempt = [&](const std::optional<std::string>& override_token) {
    return client.invoke_raw_with_token(feature, override_token ? *override_token : *first_token, input, body->context,
                                        body->turn_id);
  };
  auto answer = invoke_with_auth_retry<nlohmann::ordered_json>(*state, attempt);
  if (!answer) return support::refuse(kHandler, answer.error());
  return Response::json(200, *answer);
}

}  // namespace quorvane::api::handlers::llm
