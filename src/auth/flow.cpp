#include "auth/flow.h"

#include <fmt/format.h>

#include "auth/loopback.h"
#include "auth/oauth.h"
#include "auth/pkce.h"

namespace quorvane::auth::flow {

struct PendingSignIn::Parts {
  std::string frontend;
  std::string client_id;
  std::chrono::milliseconds wait;
  pkce::PkceParams pkce;
  std::shared_ptr<loopback::LoopbackListener> listener;
  std::string redirect_uri;
};

PendingSignIn::PendingSignIn(std::unique_ptr<Parts> parts, std::string authorize_url)
    : parts_(std::move(parts)), authorize_url_(std::move(authorize_url)) {}

PendingSignIn::~PendingSignIn() = default;

Result<std::unique_ptr<PendingSignIn>> PendingSignIn::start(std::string_view frontend, std::string_view client_id,
                                                            const FlowOptions& options) {
  auto pkce = pkce::PkceParams::generate();
  if (!pkce) return fail(pkce.error());
  auto listener = loopback::LoopbackListener::bind(options.ports, pkce->state);
  if (!listener) return fail(listener.error());
  auto parts = std::make_unique<Parts>(Parts{std::string(frontend), std::string(client_id), options.wait,
                                             std::move(*pkce), std::move(*listener), {}});
  parts->redirect_uri = parts->listener->redirect_uri();
  std::string url = oauth::build_authorize_url(frontend, client_id, parts->redirect_uri, parts->pkce);
  return std::unique_ptr<PendingSignIn>(new PendingSignIn(std::move(parts), std::move(url)));
}

Result<StoredTokens> PendingSignIn::finish() {
  if (!parts_->listener) return fail(QuorvaneError::auth("Loopback already consumed"));
  // The listener goes with this wait, whatever its outcome.
  const std::shared_ptr<loopback::LoopbackListener> listener = std::move(parts_->listener);
  auto code = listener->wait_for_code(parts_->wait, parts_->pkce.state);
  if (!code) return fail(code.error());

  const std::string_view frontend = parts_->frontend;
  auto answer = oauth::post_token(frontend, {{"grant_type", "authorization_code"},
                                             {"code", *code},
                                             {"redirect_uri", parts_->redirect_uri},
                                             {"client_id", parts_->client_id},
                                             {"code_verifier", parts_->pkce.verifier}});
  if (!answer) return fail(answer.error().into_error());
  if (!answer->id_token) return fail(QuorvaneError::auth("Token response missing id_token"));
  if (auto checked = oauth::verify_id_token(*answer->id_token, frontend, parts_->client_id, parts_->pkce.nonce);
      !checked) {
    return fail(checked.error());
  }
  return StoredTokens{std::move(answer->access_token), std::move(answer->refresh_token), answer->expires_in};
}

Result<StoredTokens> run_oauth_flow_with(std::string_view frontend, std::string_view client_id,
                                         const BrowserOpener& open, const FlowOptions& options) {
  auto pending = PendingSignIn::start(frontend, client_id, options);
  if (!pending) return fail(pending.error());
  if (auto opened = open((*pending)->authorize_url()); !opened) {
    return fail(QuorvaneError::auth(fmt::format("Failed to open browser: {}", opened.error())));
  }
  return (*pending)->finish();
}

Result<StoredTokens> run_oauth_flow(std::string_view frontend, std::string_view client_id, const BrowserOpener& open) {
  return run_oauth_flow_with(frontend, client_id, open, FlowOptions{});
}

}  // namespace quorvane::auth::flow
