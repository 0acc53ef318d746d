// The per-sign-in random values of OAuth 2.0 with PKCE (RFC 7636, method S256).
//
// PkceParams::generate draws a verifier (32 random bytes), its challenge (the SHA-256 of the
// verifier's 43 characters), a state (16 bytes) and a nonce (16 further bytes), all written in
// base64url without padding, so none needs percent-encoding. The bytes come from OpenSSL's
// generator, seeded by the operating system; generate fails only when that generator does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::auth::pkce {

struct PkceParams {
  std::string verifier;   // 43 characters
  std::string challenge;  // 43 characters
  std::string state;      // 22 characters
  std::string nonce;      // 22 characters

  static Result<PkceParams> generate();
  // `count` fresh random bytes in base64url without padding.
  static Result<std::string> random_b64url(std::size_t count);
};

// base64url (RFC 4648, section 5) without padding.
std::string base64url(std::string_view bytes);

// The S256 challenge of a verifier.
std::string challenge_of(std::string_view verifier);

}  // namespace quorvane::auth::pkce
