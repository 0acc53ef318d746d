#include "app/page_sessions.h"

#include <openssl/sha.h>

#include <algorithm>

#include "db/util.h"

namespace quorvane::app::page_sessions {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> PageSessions::issue_challenge(Clock::time_point now) {
  auto challenge = db::util::random_token_hex(32);
  if (!challenge) return std::nullopt;
  std::lock_guard lock(mutex_);
  while (!challenges_.empty() && (challenges_.size() >= kMaxChallenges || challenges_.front().second <= now)) {
    challenges_.pop_front();
  }
  challenges_.emplace_back(*challenge, now + kChallengeLifetime);
  return std::move(*challenge);
}

bool PageSessions::take_challenge(std::string_view challenge, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(challenges_.begin(), challenges_.end(),
                            [challenge](const auto& issued) { return issued.first == challenge; });
  if (found == challenges_.end()) return false;
  const bool fresh = now < found->second;
  challenges_.erase(found);
  return fresh;
}

std::optional<std::string> PageSessions::open_session() {
  auto session = db::util::random_token_hex(32);
  if (!session) return std::nullopt;
  std::string digest = sha256_hex(*session);
  std::lock_guard lock(mutex_);
  while (opened_.size() >= kMaxSessions) {
    sessions_.erase(opened_.front());
    opened_.pop_front();
  }
  sessions_.emplace(digest, *session);
  opened_.push_back(std::move(digest));
  return std::move(*session);
}

std::optional<std::string> PageSessions::find_by_digest(std::string_view digest) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(digest);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

bool PageSessions::admits(std::string_view session) const {
  if (!is_hex64(session)) return false;
  const std::string digest = sha256_hex(session);
  std::lock_guard lock(mutex_);
  return sessions_.contains(digest);
}

}  // namespace quorvane::app::page_sessions
