// The account routes under /api/v1/internal (behind the local token): who is signed in, the
// account's usage, and signing out.
//
// get_me, GET /account/me: asks the gateway's "/v1/auth/me" with the caller's own Authorization
// header (any value of tab and visible ASCII, passed unchanged; else 401 "missing or invalid
// Authorization header") and answers 200 with the gateway's JSON (members sorted).
// get_usage, GET /account/usage: asks "/v1/account/usage" with the stored session token, first
// renewed as api/session_token.h's refresh_token_value does when sign-in is configured and the
// token expires within two minutes (a rejected refresh answers 401 "SessionExpired", a provider
// that cannot renew it 503), and answers the gateway's 2xx status with its JSON.
// Both map the gateway's failures alike, so an outage is never read as an expired session: a
// gateway 401 or 403 answers 401 "gateway returned {status}: {body}"; its 429 or 503 answers 503
// with that text; any other failed status, or a 2xx body that is not JSON ("invalid JSON from
// gateway: {}" for me, "non-JSON response from gateway" for usage), answers 502 UPSTREAM_ERROR;
// a gateway that cannot be reached answers 503 "gateway request failed: {}".
// logout, POST /account/logout: deletes every stored token and answers 204; the refresh token
// read before is revoked at the sign-in provider in the background, when sign-in is
// configured, and a failure of that only logs a warning.
//
// The gateway is QUORVANE_GATEWAY_URL, read per request (503 without it; no address is built
// in). Each request uses a client of its own with a total limit of 130 seconds, and no token
// database lock is held while it waits. Tokens never reach a log line.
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
