/*
 * Answers who is signed in and what the account has used by asking a gateway over HTTP, and signs
 * the user out locally. get_me passes on the caller's own Authorization header, while get_usage
 * builds a bearer header from the stored session token, renewed first if need be. Both send
 * through the same helper and turn failures into refusals in the same way. logout reads the
 * refresh token, clears the stored tokens and leaves revocation to a detached thread. A mutex, a
 * condition variable and a counter track those threads so that wait_for_revocations can block
 * until none is left.
 */
#include "api/handlers/account.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers/handler_support.h"
#include "api/session_token.h"
#include "app/state.h"
#include "auth/keychain.h"
#include "auth/oauth.h"
#include "auth/storage.h"
#include "core/config.h"
#include "core/strict_json.h"
#include "logging/log.h"

namespace quorvane::api::handlers::account {

namespace {

using errors::ApiError;

// Empty when no URL is configured; get_me and get_usage then answer 503 before they read any token
// or send anything.
std::optional<std::string> account_gateway_base() { return core::config::resolve_env(core::config::kGatewayUrlVar, std::nullopt); }

// Accepts tab and printable ASCII (0x20 to 0x7E). A line break, as in "Bearer a\n" with its 0x0A,
// is refused, so the value cannot end the header early and start another. An empty value passes.
bool account_header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The nested "error" object is created by the first assignment, and ordered_json keeps "code"
// ahead of "message" in the output.
Response account_upstream_error(int status, std::string message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = "UPSTREAM_ERROR";
  body["error"]["message"] = std::move(message);
  return Response::json(status, body);
}

// A gateway that cannot be reached is down for now, not a fault of this application.
std::expected<auth::oauth::HttpAnswer, ApiError> account_ask_gateway(const std::string& url, const std::string& authorization) {
  // The error side covers only a request that got no answer. A 404 or 500 from the gateway comes
  // back as a normal value, so callers must test the status themselves.
  auth::oauth::HttpCall call;
  call.url = url;
  call.headers = {{"Authorization", authorization}};
  auto answer = auth::oauth::http_client().send(call);
  if (!answer) {
    return std::unexpected(ApiError::service_unavailable(fmt::format("gateway request failed: {}", answer.error())));
  }
  return std::move(*answer);
}

// The answer to a gateway answer outside 2xx. Only the gateway refusing the token (401, 403)
// means the session is over; the gateway overloaded or down (429, 503) is 503, anything else
// it answers 502, so an outage is never read as an expired session.
Response account_gateway_failure(std::string_view handler, const auth::oauth::HttpAnswer& answer) {
  // The gateway's own body text becomes part of the message, which reaches the client in each of
  // the branches below.
  std::string message = fmt::format("gateway returned {}: {}", auth::oauth::status_text(answer.status),
                                    auth::oauth::body_text(answer.body, answer.content_type));
  if (answer.status == 401 || answer.status == 403) {
    return support::refuse(handler, ApiError::unauthorized(std::move(message)));
  }
  if (answer.status == 429 || answer.status == 503) {
    return support::refuse(handler, ApiError::service_unavailable(std::move(message)));
  }
  // Logged before the return, because the next line moves the message away.
  logging::error(handler, {{"error", fmt::format("bad gateway: {}", message)}});
  return account_upstream_error(502, std::move(message));
}

// Both ends count: 200 and 299 succeed, while a redirect such as 302 does not and ends up as a
// 502.
bool account_success(long status) { return status >= 200 && status <= 299; }

// Revocations still running, so that tests (and nothing else) can wait for them.
std::mutex account_revocations_mutex;
std::condition_variable account_revocations_done;
// Read and changed only with account_revocations_mutex held; it is the condition
// wait_for_revocations sleeps on.
int account_revocations_running = 0;

// Takes its strings by value and moves them into the thread, which may outlive the request that
// started it.
void account_revoke_in_background(std::string base, std::string client_id, std::string refresh_token) {
  {
    std::lock_guard lock(account_revocations_mutex);
    // Counted before the thread exists, so a wait that begins right after logout returns cannot
    // see zero while the revocation has yet to start.
    ++account_revocations_running;
  }
  std::thread([base = std::move(base), client_id = std::move(client_id), token = std::move(refresh_token)] {
    if (auto revoked = auth::oauth::revoke_refresh_token(base, client_id, token); !revoked) {
      logging::warn("best-effort Clerk refresh-token revocation failed (ignored)", {{"error", revoked.error().display()}});
    }
    // Taken only after the network call, so a slow revocation does not hold up other logouts or a
    // waiter's timeout. The lock is kept through notify_all, so a waiter cannot return before the
    // notification has been made.
    std::lock_guard lock(account_revocations_mutex);
    --account_revocations_running;
    account_revocations_done.notify_all();
  }).detach();
}

}  // namespace

Response get_me(const app::StateHandle&, Request& request) {
  constexpr std::string_view kHandler = "get_me";
  logging::Span span{std::string(kHandler)};
  auto base = account_gateway_base();
  if (!base) {
    return support::refuse(kHandler,
                           ApiError::service_unavailable("gateway URL is not configured — cannot look up current user"));
  }
  auto authorization = request.headers.get("authorization");
  // Checked before the value is copied into an outgoing request; a missing header and an unusable
  // one get the same 401.
  if (!authorization || !account_header_value_ok(*authorization)) {
    return support::refuse(kHandler, ApiError::unauthorized("missing or invalid Authorization header"));
  }
  auto answer = account_ask_gateway(fmt::format("{}/v1/auth/me", *base), std::string(*authorization));
  if (!answer) return support::refuse(kHandler, answer.error());
  if (!account_success(answer->status)) return account_gateway_failure(kHandler, *answer);
  auto body = core::strict_json::parse_untrusted(answer->body);
  if (!body) {
    std::string message = fmt::format("invalid JSON from gateway: {}", body.error());
    logging::error(kHandler, {{"error", fmt::format("bad gateway: {}", message)}});
    return account_upstream_error(502, std::move(message));
  }
  // Any 2xx from the gateway is answered as 200, unlike get_usage, which keeps the gateway's
  // status.
  return Response::json(200, *body);
}

std::expected<std::string, ApiError> read_stored_session_jwt(const app::StateHandle& state) {
  if (!state->auth_db) return std::unexpected(ApiError::unauthorized("auth database not configured"));
  // Held until the function returns, so get_usage no longer has this lock when it goes on to renew
  // the token and call the gateway.
  auto conn = state->auth_db->lock();
  auto key = auth::keychain::get_or_create_key();
  if (!key) return std::unexpected(ApiError::internal(fmt::format("keychain error: {}", key.error().display())));
  auto row = auth::storage::retrieve_token(*conn, auth::storage::kSessionType, *key);
  if (!row) return std::unexpected(ApiError::internal(fmt::format("session token read failed: {}", row.error().display())));
  // Two layers: the outer one failed if the read itself went wrong, an internal error; an empty
  // inner one means that nobody is signed in, a 401.
  if (!*row) return std::unexpected(ApiError::unauthorized("no session token stored"));
  return std::move((*row)->token);
}

Response get_usage(const app::StateHandle& state, Request&) {
  constexpr std::string_view kHandler = "get_usage";
  logging::Span span{std::string(kHandler)};
  auto base = account_gateway_base();
  if (!base) return support::refuse(kHandler, ApiError::service_unavailable("gateway URL not configured"));
  // Read first, so a user without a stored session is refused before any renewal is tried.
  auto token = read_stored_session_jwt(state);
  if (!token) return support::refuse(kHandler, token.error());
  // A token that has expired, or is about to, is renewed first, as for every other cloud call;
  // without sign-in configured there is nothing to renew it with and it goes as stored.
  auto renewed = api::session_token::refresh_token_value(*state);
  if (!renewed) return support::refuse(kHandler, renewed.error());
  // An empty result means that nothing was renewed and the stored token stays in use; otherwise
  // the new value replaces it for this request.
  if (*renewed) *token = std::move(**renewed);
  auto answer = account_ask_gateway(fmt::format("{}/v1/account/usage", *base), "Bearer " + *token);
  if (!answer) return support::refuse(kHandler, answer.error());
  if (!account_success(answer->status)) return account_gateway_failure(kHandler, *answer);
  // parse throws on malformed text, and an empty body counts as malformed, so a 204 from the
  // gateway also ends as a 502 here.
  try {
    return Response::json(static_cast<int>(answer->status), nlohmann::json::parse(answer->body));
  } catch (const nlohmann::json::parse_error&) {
    logging::error(kHandler, {{"error", "bad gateway: non-JSON response from gateway"}});
    return account_upstream_error(502, "non-JSON response from gateway");
  }
}

namespace account_logout {

Response logout(const app::StateHandle& state, Request&) {
  constexpr std::string_view kHandler = "logout";
  logging::Span span{std::string(kHandler)};
  if (!state->auth_db) return support::refuse(kHandler, ApiError::internal("auth database not configured"));
  // Declared outside the locked block so that the token survives the clearing of its row and can
  // be used once the lock is released.
  std::optional<std::string> refresh_token;
  {
    // One lock spans the read and the clearing. The read must come first, since the token is no
    // longer in storage afterwards.
    auto conn = state->auth_db->lock();
    // A key or a row that cannot be read only means there is nothing to revoke.
    if (auto key = auth::keychain::get_or_create_key()) {
      if (auto row = auth::storage::retrieve_token(*conn, auth::storage::kRefreshType, *key); row && *row) {
        refresh_token = std::move((*row)->token);
      }
    }
    // If clearing fails, the logout is refused and no revocation starts, so the stored refresh
    // token is not revoked while it may still be in use.
    if (auto cleared = auth::storage::clear_tokens(*conn); !cleared) {
      return support::refuse(kHandler, ApiError::from(cleared.error()));
    }
  }
  if (refresh_token) {
    auto base = core::config::clerk_frontend_api();
    auto client_id = core::config::clerk_oauth_client_id();
    // Needs both settings; without either one the logout is purely local and still answers 204.
    if (base && client_id) account_revoke_in_background(std::move(*base), std::move(*client_id), std::move(*refresh_token));
  }
  return Response::empty(204);
}

bool wait_for_revocations(std::chrono::milliseconds limit) {
  std::unique_lock lock(account_revocations_mutex);
  // The condition is tested before sleeping and after each wake-up. With two revocations running,
  // the first to finish leaves the count at 1 and the wait goes on; with none running it returns
  // true at once.
  return account_revocations_done.wait_for(lock, limit, [] { return account_revocations_running == 0; });
}

}  // namespace account_logout

}  // namespace quorvane::api::handlers::account
