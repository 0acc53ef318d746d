/*
 * Lets the page and the application show each other that they hold the same key, by exchanging
 * keyed hashes. challenge() answers the page's nonce with a proof and hands out a challenge;
 * open() takes that challenge back with the page's proof and returns a session. Later, challenge()
 * called with a session's digest proves that the application still knows that session. Both
 * handlers share the local token and the page_sessions store in the application state.
 */
#include "api/handlers/page_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/hook_secret.h"
#include "app/state.h"
#include "core/ascii.h"

namespace quorvane::api::handlers::page_session {

namespace {

using app::page_sessions::is_hex64;

struct ChallengeRequest {
  std::string nonce;
  // Its presence selects the branch in challenge(): a proof for an existing session instead of the
  // first step towards a new one.
  std::optional<std::string> session;
  template <typename R>
  void read(R& r) {
    r.required("nonce", nonce);
    r.optional("session", session);
  }
};

struct OpenRequest {
  std::string challenge;
  std::string proof;
  template <typename R>
  void read(R& r) {
    r.required("challenge", challenge);
    r.required("proof", proof);
  }
};

Response refusal(std::string_view code, std::string_view message) {
  return Response::json(401, nlohmann::ordered_json{{"error", code}, {"message", message}});
}

// Empty until the listener's address has been set; both handlers then answer 503.
std::optional<uint16_t> listening_port(const app::StateHandle& state) {
  auto address = state->api_address.get();
  if (!address) return std::nullopt;
  return address->port;
}

Response not_bound() { return errors::ApiError::service_unavailable("API server has not bound yet").into_response(); }

}  // namespace

// The line feeds keep the parts apart, so "ab" with "c" and "a" with "bc" hash differently; they
// are the 2 in the reserved size. The label ties a proof to its role: a server proof made with the
// local token does not pass as a client proof in open().
std::string proof(std::string_view key, std::string_view label, std::string_view origin, std::string_view value) {
  std::string message;
  message.reserve(label.size() + origin.size() + value.size() + 2);
  message.append(label).append("\n").append(origin).append("\n").append(value);
  return hook_secret::hmac_sha256_hex(key, message);
}

std::string page_origin(const Request& request, uint16_t port) {
  auto host = request.headers.get("host");
  if (!host) return fmt::format("http://127.0.0.1:{}", port);
  // The origin a browser computes has its host in lower case.
  return "http://" + core::ascii::lower(core::ascii::trim(*host, core::ascii::kHeaderSpace));
}

Response challenge(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<ChallengeRequest>(request);
  if (!body) return std::move(body.error());
  if (!is_hex64(body->nonce)) return errors::ApiError::bad_request("invalid nonce").into_response();
  if (body->session && !is_hex64(*body->session)) {
    return errors::ApiError::bad_request("invalid session").into_response();
  }
  auto port = listening_port(state);
  if (!port) return not_bound();
  const std::string origin = page_origin(request, *port);
  if (body->session) {
    // The request carries a digest, while the lookup yields the session itself, which keys the
    // proof below. This branch issues no challenge.
    auto session = state->page_sessions.find_by_digest(*body->session);
    if (!session) {
      return refusal("unknown_page_session",
                     "this application does not know the page's session: open the address it printed at start");
    }
    return Response::json(200, nlohmann::json{{"proof", proof(*session, "quorvane-page-session", origin, body->nonce)}});
  }
  auto issued = state->page_sessions.issue_challenge(app::page_sessions::PageSessions::Clock::now());
  if (!issued) return errors::ApiError::internal("could not draw a challenge").into_response();
  return Response::json(200, nlohmann::ordered_json{
                                 {"proof", proof(state->local_api_token, "quorvane-page-server", origin, body->nonce)},
                                 {"challenge", *issued}});
}

Response open(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<OpenRequest>(request);
  if (!body) return std::move(body.error());
  if (!is_hex64(body->challenge)) return errors::ApiError::bad_request("invalid challenge").into_response();
  if (!is_hex64(body->proof)) return errors::ApiError::bad_request("invalid proof").into_response();
  // This and the shape checks come before the challenge is taken, so a request refused here does
  // not use it up.
  auto port = listening_port(state);
  if (!port) return not_bound();
  // The challenge goes first, right proof or not: each guess costs the caller a new challenge.
  const bool issued = state->page_sessions.take_challenge(body->challenge, app::page_sessions::PageSessions::Clock::now());
  const std::string expected =
      proof(state->local_api_token, "quorvane-page-client", page_origin(request, *port), body->challenge);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the two differ, unlike that of an ordinary
  // comparison.
  const bool proven = expected.size() == body->proof.size() &&
                      CRYPTO_memcmp(expected.data(), body->proof.data(), expected.size()) == 0;
  // An unknown or expired challenge and a wrong proof get the same answer, so the caller cannot
  // tell which one failed.
  if (!issued || !proven) {
    return refusal("invalid_page_proof", "the page could not prove it holds the local token: open the address the "
                                         "application printed at start");
  }
  auto session = state->page_sessions.open_session();
  if (!session) return errors::ApiError::internal("could not draw a session").into_response();
  return Response::json(200, nlohmann::json{{"session", *session}});
}

}  // namespace quorvane::api::handlers::page_session
