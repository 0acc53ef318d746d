/*
 * Answers a client's nonce with a proof computed from the hook secret, the listening port and that
 * nonce, after checking the body, then the nonce, then the application's own readiness.
 */
#include "api/handlers/hook_challenge.h"

#include "api/errors.h"
#include "api/extract.h"
#include "api/hook_secret.h"
#include "app/state.h"

namespace quorvane::api::handlers::hook_challenge {

namespace {

struct ChallengeRequest {
  std::string nonce;
  template <typename R>
  void read(R& r) {
    r.required("nonce", nonce);
  }
};

}  // namespace

Response challenge(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<ChallengeRequest>(request);
  if (!body) return std::move(body.error());
  if (!hook_secret::valid_nonce(body->nonce)) {
    return errors::ApiError::bad_request("invalid nonce").into_response();
  }
  auto address = state->api_address.get();
  // Port and secret both go into the proof, so lacking either is answered 503 instead.
  if (!address || state->hook_secret.empty()) {
    return errors::ApiError::service_unavailable("hook secret not available").into_response();
  }
  return Response::json(200,
                        nlohmann::json{{"proof", hook_secret::server_proof(state->hook_secret, address->port, body->nonce)}});
}

}  // namespace quorvane::api::handlers::hook_challenge
