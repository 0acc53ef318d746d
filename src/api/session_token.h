// The sign-in session's pre-flight for the routes that call the cloud on the user's behalf.
//
// ensure_valid_token makes sure the signed-in user's session token is valid, refreshing it when
// it is about to expire; refresh_token_value answers the valid token. Without a token store or
// without sign-in configured both succeed doing nothing (no token). A failed refresh reaches the
// caller as an answer: ensure_valid_token answers ServiceUnavailable with the error's display
// text when the provider could not renew an expired token ("RefreshUnavailable": an outage, the
// tokens kept) and Unauthorized with it otherwise; refresh_token_value answers Unauthorized
// "SessionExpired" for a rejected refresh and ServiceUnavailable with the display text for
// anything else.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api/errors.h"
#include "app/state.h"
#include "core/error.h"

namespace quorvane::api::session_token {

std::expected<void, errors::ApiError> ensure_valid_token(app::AppState& state);
std::expected<std::optional<std::string>, errors::ApiError> refresh_token_value(app::AppState& state);

errors::ApiError ensure_failure_to_api(const QuorvaneError& error);
errors::ApiError refresh_failure_to_api(const QuorvaneError& error);

}  // namespace quorvane::api::session_token
