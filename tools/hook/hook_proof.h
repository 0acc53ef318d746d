// How the hook client and the application prove to each other that they belong to the same
// user, through the hook secret only the user can read (~/.quorvane/hook.secret, 64 lowercase
// hexadecimal characters, a regular file of the user's own that no other account may read).
//
// Before it sends anything of the agent's, the client opens one keep-alive connection to the
// manifest's port and posts {"nonce": 64 random hex} to /hook/challenge; the server must answer
// {"proof": hex(HMAC-SHA256(secret, "quorvane-hook-server\n<port>\n<nonce>"))}. Only after that
// proof checks out does the client send the agent's event, on the same connection, with the
// secret in "X-Quorvane-Hook-Token" (which the hook routes require). A server that cannot prove
// it (another program that took the port, a stale manifest) receives the nonce alone, and
// nothing it answers is ever read. SHA-256 is our own here, so the client stays free of any
// library that would slow its start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hook/loopback_http.h"

namespace quorvane::hook_client {

inline constexpr std::string_view kHookSecretRelative = ".quorvane/hook.secret";
inline constexpr std::string_view kHookTokenHeader = "X-Quorvane-Hook-Token";
inline constexpr std::string_view kChallengePath = "/hook/challenge";
// This run's deadline, on the machine's steady clock in milliseconds: the application marks
// nothing as told in an answer it finishes past it.
inline constexpr std::string_view kHookDeadlineHeader = "X-Quorvane-Hook-Deadline";

std::array<uint8_t, 32> sha256(std::string_view data);
std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);
std::string to_hex(const uint8_t* bytes, std::size_t size);

// The secret in home/.quorvane/hook.secret under the rules above; none otherwise.
std::optional<std::string> read_hook_secret(const std::filesystem::path& home);

// 32 bytes of the operating system's random source as 64 hex characters; none when it fails.
std::optional<std::string> random_nonce();

// What the application must answer for `nonce` on `port`.
std::string expected_proof(std::string_view secret, uint16_t port, std::string_view nonce);

// The application on `port`, reached only once it has proven it holds `secret`. The first post
// opens the connection and checks the proof; a server that fails it ends the link for good
// (every post then answers none). A connection the server closes is opened and proven again.
class ApplicationLink {
 public:
  ApplicationLink(uint16_t port, std::string secret, std::chrono::steady_clock::time_point deadline);

  // POST `body` (JSON) to `path` with the secret; none on any failure.
  std::optional<HttpAnswer> post(std::string_view path, std::string_view body);

  // False once a server failed the proof.
  bool trusted() const { return !refused_; }

 private:
  bool prove();

  uint16_t port_;
  std::string secret_;
  std::chrono::steady_clock::time_point deadline_;
  LoopbackConnection connection_;
  bool refused_ = false;
};

}  // namespace quorvane::hook_client
