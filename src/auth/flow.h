// The browser part of a sign-in: OAuth 2.0 authorization code with PKCE through the system
// browser and a one-shot loopback listener.
//
// run_oauth_flow makes fresh PKCE values, binds the listener on the first free port of 53682
// to 53686, hands the authorisation address to the browser opener and waits up to 300 seconds
// for the redirect. The code is exchanged at the provider's token endpoint (grant_type=
// authorization_code, code, redirect_uri, client_id, code_verifier), the answer must carry an
// id token ("Token response missing id_token") that passes auth::oauth::verify_id_token against
// the frontend address, the client id and the PKCE nonce, and the tokens come back without the
// id token. An opener failure reads "Failed to open browser: {}"; the listener's, the token
// endpoint's and the check's own texts pass as they are. Every failure is of kind Auth, and the
// listener is released on every path. Nothing is stored here and nothing secret is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvane::auth::flow {

inline constexpr std::chrono::milliseconds kCallbackWait{300'000};

struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires_in;
};

// Opens the address in the user's browser; the text of its failure.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct FlowOptions {
  // Empty: the default ports.
  std::vector<uint16_t> ports;
  std::chrono::milliseconds wait = kCallbackWait;
};

// One sign-in from its start to its end, for callers that hand the address to the user
// themselves: start makes the PKCE values and binds the listener; finish waits for the redirect
// and exchanges the code, once. The address carries the challenge, state and nonce, never the
// verifier. Dropping it releases the listener.
class PendingSignIn {
 public:
  static Result<std::unique_ptr<PendingSignIn>> start(std::string_view frontend, std::string_view client_id,
                                                      const FlowOptions& options);
  ~PendingSignIn();
  PendingSignIn(const PendingSignIn&) = delete;
  PendingSignIn& operator=(const PendingSignIn&) = delete;

  // The authorisation address for the browser.
  const std::string& authorize_url() const { return authorize_url_; }
  Result<StoredTokens> finish();

  struct Parts;

 private:
  explicit PendingSignIn(std::unique_ptr<Parts> parts, std::string authorize_url);
  std::unique_ptr<Parts> parts_;
  std::string authorize_url_;
};

Result<StoredTokens> run_oauth_flow(std::string_view frontend, std::string_view client_id, const BrowserOpener& open);
Result<StoredTokens> run_oauth_flow_with(std::string_view frontend, std::string_view client_id,
                                         const BrowserOpener& open, const FlowOptions& options);

}  // namespace quorvane::auth::flow
