// The stateless pieces through which the application speaks OAuth 2.0 with PKCE and OpenID
// Connect to the sign-in provider, a public client without a secret.
//
// build_authorize_url and token_endpoint build the provider's addresses. post_token posts a form
// to the token endpoint; a failure is a TokenError, transient when trying later may help (no
// answer, an unreadable 2xx, 408, 429, 5xx), else permanent, keeping the status. verify_id_token
// checks a sign-in's id token without its signature; its errors quote no part of a token.
// How it does this, and why: NOTES.md beside this file ("OAuth pieces").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/pkce.h"
#include "core/error.h"

namespace quorvane::auth::oauth {

inline constexpr std::chrono::milliseconds kRequestLimit{130'000};

using Form = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds total_limit = kRequestLimit) : limit_(total_limit) {}
  // The answer whatever its status, or the HTTP client's text when none arrived in time.
  std::expected<HttpAnswer, std::string> send(const HttpCall& call) const;
  std::chrono::milliseconds total_limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

HttpClient http_client();

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires_in;
  std::optional<std::string> id_token;
};

struct TokenError {
  bool transient = false;
  std::string message;
  // The answer's status when one arrived.
  std::optional<long> status;

  QuorvaneError into_error() const { return QuorvaneError::auth(message); }
};

// The audience claim: none (null), one, or a list.
using Audience = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct IdTokenClaims {
  std::string iss;
  Audience aud;
  int64_t exp = 0;
  std::optional<std::string> nonce;
};

std::string build_authorize_url(std::string_view base, std::string_view client_id, std::string_view redirect_uri,
                                const pkce::PkceParams& pkce);
std::string token_endpoint(std::string_view base);

std::expected<TokenResponse, TokenError> post_token(std::string_view base, const Form& form);
// The same through a given client (tests shorten its limit).
std::expected<TokenResponse, TokenError> post_token_with(const HttpClient& client, std::string_view base, const Form& form);

// A 2xx token answer's body as a TokenResponse, or the reader's error text.
std::expected<TokenResponse, std::string> read_token_response(std::string_view body);

Status verify_id_token(std::string_view id_token, std::string_view expected_issuer, std::string_view client_id,
                       std::string_view expected_nonce);
// The same against a given current time, in whole Unix seconds.
Status verify_id_token_at(std::string_view id_token, std::string_view expected_issuer, std::string_view client_id,
                          std::string_view expected_nonce, int64_t now_secs);

// POST "{base}/oauth/revoke" with token, token_type_hint=refresh_token and client_id. Auth
// "OAuth revoke request failed: {}" without an answer, "OAuth revoke endpoint returned {status}"
// for a status outside 2xx (the body is not read).
Status revoke_refresh_token(std::string_view base, std::string_view client_id, std::string_view refresh_token);

// "404 Not Found"; "599 <unknown status code>" for a status without a standard reason phrase.
std::string status_text(long status);

// A body as text by the charset of its Content-Type; a byte-order mark takes precedence.
std::string body_text(std::string_view bytes, std::string_view content_type);

// Encodings of values, exposed for their callers' tests.
std::string percent_encode(std::string_view value);
std::string form_encode(const Form& form);

}  // namespace quorvane::auth::oauth
