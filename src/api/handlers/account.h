// The account routes under /api/v1/internal (behind the local token): who is signed in, the
// account's usage, and signing out.
// get_me (GET /account/me), get_usage (GET /account/usage) and logout (POST /account/logout, 204).
// Refusals: 401 "missing or invalid Authorization header"; 401 for a gateway 401 or 403 or a
// rejected refresh; 503 for a gateway 429 or 503, an unreachable gateway or none configured; 502
// UPSTREAM_ERROR for any other failure. Tokens never reach a log line.
// How it does this, and why: NOTES.md beside this file ("Account routes").
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "api/errors.h"
#include "api/http.h"

namespace quorvane::api::handlers::account {

Response get_me(const app::StateHandle& state, Request& request);
Response get_usage(const app::StateHandle& state, Request& request);

// The stored session token, or the usage route's refusal.
std::expected<std::string, errors::ApiError> read_stored_session_jwt(const app::StateHandle& state);

namespace account_logout {

Response logout(const app::StateHandle& state, Request& request);

// Waits until no revocation started by a logout is still running; false after `limit`.
bool wait_for_revocations(std::chrono::milliseconds limit);

}  // namespace account_logout

}  // namespace quorvane::api::handlers::account
