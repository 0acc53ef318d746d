/*
 * Splits checking from answering: the checks hand back an error value, and refuse alone logs an
 * error and turns it into a response.
 */
#include "api/handlers/handler_support.h"

#include "logging/log.h"

namespace quorvane::api::handlers::support {

Response refuse(std::string_view handler, const errors::ApiError& error, std::source_location where) {
  errors::log_answer(handler, error, where);
  return error.into_response();
}

Checked first_refusal(std::initializer_list<std::function<Checked()>> checks) {
  for (const auto& check : checks) {
    // An empty list of checks passes, since the loop never runs.
    if (auto checked = check(); !checked) return checked;
  }
  return {};
}

Checked optional_check(Checked (*rule)(std::string_view, std::string_view), std::string_view field,
                       const std::optional<std::string>& value) {
  // Only absence skips the rule; a present but empty string still reaches it.
  if (!value) return {};
  return rule(field, *value);
}

const middleware::project_token::ProjectScope* scope_of(const Request& request) {
  return request.extension<middleware::project_token::ProjectScope>();
}

std::string scope_project_id(const middleware::project_token::ProjectScope* scope) {
  return scope ? scope->project_id : std::string();
}

Response refuse_unscoped(std::string_view handler, std::source_location where) {
  // Passing where on keeps the handler's location; left out, the default argument would name this
  // line.
  return refuse(handler, errors::ApiError::unauthorized("missing project scope"), where);
}

}  // namespace quorvane::api::handlers::support
