// The sessions of the application's own page for this run: what a tab keeps across reloads
// instead of the local token. They live in memory only, so none outlives the run: a session a
// page kept (or a program that took the port while the application was stopped read) opens
// nothing once the application has started again.
//
// A page opens a session by proving it holds the local token, answering a challenge this
// registry issued (single use, kChallengeLifetime, at most kMaxChallenges outstanding: the
// challenge route is open to any caller, so the oldest give way). A session is 64 lowercase
// hexadecimal characters of 32 random bytes; the registry files it under its SHA-256, so a page
// can name its session (by that digest) without sending it, and a lookup's time says nothing
// of the secret. At most kMaxSessions live at once; the oldest give way. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::app::page_sessions {

inline constexpr std::size_t kMaxChallenges = 64;
inline constexpr std::chrono::seconds kChallengeLifetime{60};
inline constexpr std::size_t kMaxSessions = 256;

// Lowercase hexadecimal SHA-256 of the text.
std::string sha256_hex(std::string_view text);

// True for 64 lowercase hexadecimal characters.
bool is_hex64(std::string_view text);

class PageSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh challenge, good for one take_challenge until now + kChallengeLifetime; none when the
  // system's random source fails.
  std::optional<std::string> issue_challenge(Clock::time_point now);

  // Forgets the challenge; true when it was issued, not yet taken and still fresh.
  bool take_challenge(std::string_view challenge, Clock::time_point now);

  // A new live session; none when the system's random source fails.
  std::optional<std::string> open_session();

  // The live session whose sha256_hex is `digest`.
  std::optional<std::string> find_by_digest(std::string_view digest) const;

  // Whether `session` is live.
  bool admits(std::string_view session) const;

 private:
  mutable std::mutex mutex_;
  // Outstanding challenges in the order issued, with the time each stops being good.
  std::deque<std::pair<std::string, Clock::time_point>> challenges_;
  // Live sessions by digest, and the digests in the order opened.
  std::map<std::string, std::string, std::less<>> sessions_;
  std::deque<std::string> opened_;
};

}  // namespace quorvane::app::page_sessions
