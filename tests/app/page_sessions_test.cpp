/*
 * Exercises the in-memory store of one-time challenges and page sessions. A challenge is issued,
 * then taken at most once within its lifetime; a session is opened, then admitted by its token or
 * looked up by the token's SHA-256 digest. Both collections are bounded, and the oldest entry
 * gives way to a new one.
 */
#include "app/page_sessions.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::app::page_sessions {
namespace {

using Clock = PageSessions::Clock;

TEST(PageSessionsTest, AChallengeIsGoodOnceAndOnlyWhileFresh) {
  PageSessions sessions;
  // Time is passed in, so expiry is tested without sleeping.
  const Clock::time_point start{};
  auto used = sessions.issue_challenge(start);
  auto stale = sessions.issue_challenge(start);
  ASSERT_TRUE(used && stale);
  EXPECT_TRUE(is_hex64(*used));
  EXPECT_TRUE(sessions.take_challenge(*used, start + std::chrono::seconds(1)));
  EXPECT_FALSE(sessions.take_challenge(*used, start + std::chrono::seconds(1)));
  // The limit is exclusive: a challenge exactly kChallengeLifetime old is already refused.
  EXPECT_FALSE(sessions.take_challenge(*stale, start + kChallengeLifetime));
  EXPECT_FALSE(sessions.take_challenge(std::string(64, '0'), start));
}

TEST(PageSessionsTest, AFloodOfChallengesKeepsOnlyTheNewest) {
  PageSessions sessions;
  const Clock::time_point now{};
  auto first = sessions.issue_challenge(now);
  std::optional<std::string> last;
  // With the first, this issues kMaxChallenges + 1 at one instant, so the first is lost to the
  // cap, not to age.
  for (std::size_t i = 0; i < kMaxChallenges; ++i) last = sessions.issue_challenge(now);
  EXPECT_FALSE(sessions.take_challenge(*first, now));
  EXPECT_TRUE(sessions.take_challenge(*last, now));
}

TEST(PageSessionsTest, SessionsAreFoundByTheirDigestAndTheOldestGiveWay) {
  PageSessions sessions;
  auto first = sessions.open_session();
  ASSERT_TRUE(first);
  EXPECT_TRUE(sessions.admits(*first));
  EXPECT_EQ(sessions.find_by_digest(sha256_hex(*first)), first);
  // Token and digest don't interchange: lookup refuses the raw token, and admission refuses the
  // digest.
  EXPECT_FALSE(sessions.find_by_digest(*first));
  EXPECT_FALSE(sessions.admits(sha256_hex(*first)));
  std::set<std::string> seen{*first};
  std::optional<std::string> last;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    last = sessions.open_session();
    seen.insert(*last);
  }
  EXPECT_EQ(seen.size(), kMaxSessions + 1);
  EXPECT_FALSE(sessions.admits(*first));
  EXPECT_TRUE(sessions.admits(*last));
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorvane::app::page_sessions
