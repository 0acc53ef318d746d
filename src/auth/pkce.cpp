/*
 * Turns random bytes and hashes into the texts a PKCE sign-in sends. generate draws the verifier
 * first, because the challenge is computed from its finished text, then state and nonce by
 * separate draws. Any failed draw ends it with an error, so no partly filled set is returned.
 */
#include "auth/pkce.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace quorvane::auth::pkce {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give 43 characters, 16 give 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over gives two characters, two give three, with zero bits filling the last: 0x4D
  // becomes "TQ".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's characters, not the bytes they encode.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> PkceParams::random_b64url(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail(QuorvaneError::auth("the random source failed"));
  }
  std::string encoded = base64url(bytes);
  // Wipes the raw bytes; a plain fill before destruction could be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return encoded;
}

Result<PkceParams> PkceParams::generate() {
  PkceParams params;
  auto verifier = random_b64url(32);
  if (!verifier) return fail(verifier.error());
  params.verifier = std::move(*verifier);
  params.challenge = challenge_of(params.verifier);
  auto state = random_b64url(16);
  if (!state) return fail(state.error());
  params.state = std::move(*state);
  auto nonce = random_b64url(16);
  if (!nonce) return fail(nonce.error());
  params.nonce = std::move(*nonce);
  return params;
}

}  // namespace quorvane::auth::pkce
