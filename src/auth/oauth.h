// The stateless pieces through which the application speaks OAuth 2.0 with PKCE and OpenID
// Connect to the sign-in provider, a public client without a secret.
//
// build_authorize_url: "{base}/oauth/authorize?" and the eight pairs response_type=code,
// client_id, redirect_uri, scope="openid profile email", state, nonce, code_challenge and
// code_challenge_method=S256, in that order, each value percent-encoded (only letters, digits
// and "-._~" stay; a blank is %20). token_endpoint: "{base}/oauth/token". The base is used as
// it is: a trailing slash gives two.
//
// post_token POSTs the caller's form (in its order, form-encoded: letters, digits and "*-._"
// stay, a blank is "+") to the token endpoint with no other credential, and reads a 2xx answer
// as a TokenResponse. A failure is a TokenError, transient when trying later may help: the
// request did not get through, a 2xx answer was unreadable ("Failed to parse token response:
// {}"), or the status was 408, 429 or 5xx; every other status is permanent. A failed status
// reads "OAuth token endpoint returned {status}: {body}", the body decoded by the charset of
// its Content-Type (a byte-order mark first; UTF-8 when none), and keeps the status for callers
// that tell a refused grant (400, 401) from a misaddressed endpoint.
//
// verify_id_token checks the id token of a sign-in without its signature: three dot-separated
// parts; a strict base64url payload; the claims iss (trailing slashes ignored on both sides),
// aud (one audience or a list that must hold the client id), exp (must be after the current
// second, no leeway) and nonce (present and equal). Error texts quote no part of a token.
//
// Every call builds its own HTTP client (http_client): a total limit of 130 seconds from
// connecting until the whole answer is read, plain http or https, no redirects followed.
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
