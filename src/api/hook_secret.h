// The hook secret: what proves, in both directions, that the hook routes and the hook client
// belong to the same user.
//
// It lives in `hook.secret` of the home directory's `.quorvane` folder (0700) as 64 lowercase
// hexadecimal characters (32 random bytes), 0600, written like the local API token and kept
// from one start to the next. A file another account could read, or one that is not this
// user's regular file, is replaced by a fresh secret.
// - The client proves it runs as the user by sending the secret in kHookTokenHeader with every
//   call of the hook routes; the routes answer 401 without it (middleware/hook_token).
// - The application proves it holds the secret before the client sends anything: for the
//   client's nonce (64 lowercase hex) POST /hook/challenge answers server_proof, the
//   HMAC-SHA256 under the secret of "quorvane-hook-server\n<port>\n<nonce>", hex. The port is
//   the one the application listens on, so a server on another port cannot pass the proof on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::api::hook_secret {

inline constexpr const char* kHookSecretFileName = "hook.secret";
inline constexpr std::string_view kHookTokenHeader = "X-Quorvane-Hook-Token";
inline constexpr std::string_view kChallengePath = "/hook/challenge";
// When the client stops waiting: its steady clock (CLOCK_MONOTONIC, one clock for every process
// of the machine) in milliseconds. An answer finished after it is printed by no one.
inline constexpr std::string_view kHookDeadlineHeader = "X-Quorvane-Hook-Deadline";

// Resolves `~/.quorvane` (created 0700 when missing), then ensure_hook_secret_in.
Result<std::string> ensure_hook_secret();

Result<std::string> ensure_hook_secret_in(const std::filesystem::path& dir);

// True for 64 lowercase hexadecimal characters.
bool valid_nonce(std::string_view nonce);

// hex(HMAC-SHA256(secret, "quorvane-hook-server\n<port>\n<nonce>")).
// HMAC-SHA256 of `message` under `key`, in lowercase hex; empty when OpenSSL fails.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string server_proof(std::string_view secret, uint16_t port, std::string_view nonce);

}  // namespace quorvane::api::hook_secret
