/*
 * Obtains a valid session token through the auth layer and turns its failures into API errors.
 * Both entry points pass the same two checks, a present auth_db and a configured frontend address,
 * before any refresh; they differ in what they return and in how they map a failure.
 */
#include "api/session_token.h"

#include "auth/refresh.h"
#include "core/config.h"

namespace quorvane::api::session_token {

namespace {

// The provider's address when sign-in is configured; without it the token operations do nothing.
std::optional<std::string> sign_in_frontend_address() { return core::config::clerk_frontend_api(); }

Result<std::string> refresh_session_token(app::state::SharedConnection& auth_db, const std::string& frontend) {
  return auth::refresh::ensure_valid_token(auth_db, frontend);
}

}  // namespace

// Success also covers the skipped case, so it does not prove that a token exists.
std::expected<void, errors::ApiError> ensure_valid_token(app::AppState& state) {
  if (!state.auth_db) return {};
  auto frontend = sign_in_frontend_address();
  if (!frontend) return {};
  auto token = refresh_session_token(*state.auth_db, *frontend);
  if (!token) return std::unexpected(ensure_failure_to_api(token.error()));
  return {};
}

// An empty optional means the refresh was skipped, while a failed refresh is always an error.
std::expected<std::optional<std::string>, errors::ApiError> refresh_token_value(app::AppState& state) {
  if (!state.auth_db) return std::optional<std::string>{};
  auto frontend = sign_in_frontend_address();
  if (!frontend) return std::optional<std::string>{};
  auto token = refresh_session_token(*state.auth_db, *frontend);
  if (!token) return std::unexpected(refresh_failure_to_api(token.error()));
  return std::optional<std::string>(std::move(*token));
}

errors::ApiError ensure_failure_to_api(const QuorvaneError& error) {
  // The provider could not be reached and the tokens are kept: an outage, not a session's end.
  if (error.kind() == ErrorKind::Auth && error.message() == "RefreshUnavailable") {
    return errors::ApiError::service_unavailable(error.display());
  }
  // Unauthorized is the default here: SessionExpired and any unrecognised failure land on it.
  return errors::ApiError::unauthorized(error.display());
}

// The default is the reverse of ensure_failure_to_api: an Auth error with an unknown message is
// unauthorized there but service_unavailable here.
errors::ApiError refresh_failure_to_api(const QuorvaneError& error) {
  if (error.kind() == ErrorKind::Auth && error.message() == "SessionExpired") {
    return errors::ApiError::unauthorized("SessionExpired");
  }
  return errors::ApiError::service_unavailable(error.display());
}

}  // namespace quorvane::api::session_token
