#include "auth/flow.h"

#include <fmt/format.h>

#include "auth/loopback.h"
#include "auth/oauth.h"
#include "auth/pkce.h"

namespace quorvane::auth::flow {

Result<StoredTokens> run_oauth_flow_with(std::string_view frontend, std::string_view client_id,
                                         const BrowserOpener& open, const FlowOptions& options) {
  auto pkce = pkce::PkceParams::generate();
  if (!pkce) return fail(pkce.error());
  auto listener = loopback::LoopbackListener::bind(options.ports, pkce->state);
  if (!listener) return fail(listener.error());
  const std::string redirect_uri = (*listener)->redirect_uri();

  if (auto opened = open(oauth::build_authorize_url(frontend, client_id, redirect_uri, *pkce)); !opened) {
    return fail(QuorvaneError::auth(fmt::format("Failed to open browser: {}", opened.error())));
  }
  auto code = (*listener)->wait_for_code(options.wait, pkce->state);
  if (!code) return fail(code.error());

  auto answer = oauth::post_token(frontend, {{"grant_type", "authorization_code"},
                                             {"code", *code},
                                             {"redirect_uri", redirect_uri},
                                             {"client_id", std::string(client_id)},
                                             {"code_verifier", pkce->verifier}});
  if (!answer) return fail(answer.error().into_error());
  if (!answer->id_token) return fail(QuorvaneError::auth("Token response missing id_token"));
  if (auto checked = oauth::verify_id_token(*answer->id_token, frontend, client_id, pkce->nonce); !checked) {
    return fail(checked.error());
  }
  return StoredTokens{std::move(answer->access_token), std::move(answer->refresh_token), answer->expires_in};
}

Result<StoredTokens> run_oauth_flow(std::string_view frontend, std::string_view client_id, const BrowserOpener& open) {
  return run_oauth_flow_with(frontend, client_id, open, FlowOptions{});
}

}  // namespace quorvane::auth::flow
