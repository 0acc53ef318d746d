/*
 * Exercises the renewal of a stored session token against a real token database and a stub token
 * endpoint. ensure() returns the stored token while it has time left, and otherwise asks the
 * endpoint, then saves the new tokens, keeps the old ones or clears them depending on the answer.
 * The tests judge this by the result, the rows left behind and the number of requests sent. A
 * cooldown between attempts outlives a single call, so a test that wants another request soon
 * after the last has to call forget_last_attempt() first.
 */
#include "auth/refresh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/storage.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/token_store.h"

namespace quorvane::auth::refresh {
namespace {

using namespace std::chrono_literals;
using testing::StubHttpServer;
using testing::StubReply;

class TokenRefreshTest : public ::testing::Test {
 protected:
  // The last attempt is remembered outside the fixture. Without this reset a test could start
  // within the cooldown of the one before and send no request.
  void SetUp() override { forget_last_attempt(); }
  void TearDown() override { forget_last_attempt(); }

  // A session row that expires `in` seconds from now (negative: already expired).
  void store_session(const std::string& token, int64_t in) {
    auto conn = auth_db.lock();
    // The sum is made with signed numbers so that a negative `in` takes seconds off, then
    // converted back to the unsigned seconds that the formatter takes.
    const auto at = static_cast<uint64_t>(static_cast<int64_t>(now_secs()) + in);
    ASSERT_TRUE(storage::store_token(*conn, storage::kSessionType, token, storage::unix_secs_to_iso8601(at), key));
  }
  void store_refresh(const std::string& token) {
    auto conn = auth_db.lock();
    ASSERT_TRUE(storage::store_token(*conn, storage::kRefreshType, token, std::nullopt, key));
  }
  // Reads through the storage code, so the token comes back decrypted. A failed read is recorded
  // as a test failure and then looks like an absent row.
  std::optional<storage::TokenData> row(std::string_view type) {
    auto conn = auth_db.lock();
    auto data = storage::retrieve_token(*conn, type, key);
    EXPECT_TRUE(data) << data.error();
    return data ? *data : std::nullopt;
  }
  Result<std::string> ensure() {
    return ensure_valid_token_with(stub.base_url(), "cid", auth_db, key, oauth::HttpClient(5s));
  }
  std::size_t token_requests() const { return stub.requests().size(); }

  testing::TempDir dir;
  // Opened inside `dir`, so it is declared after it: members are destroyed in reverse order, and
  // the connection goes first.
  db::SharedConnection auth_db{testing::open_token_db(dir / "auth.db")};
  keychain::Key key = testing::filled_key(7);
  StubHttpServer stub;
};

TEST_F(TokenRefreshTest, AFreshOrUnexpiringTokenIsReturnedWithoutAsking) {
  EXPECT_EQ(ensure().error().display(), "auth error: No session token stored");
  store_refresh("r-1");
  // One second more than the 120 at which the next test's token is due.
  store_session("fresh", 121);
  EXPECT_EQ(*ensure(), "fresh");
  {
    auto conn = auth_db.lock();
    // Replaces the "fresh" row. Without an expiry the token is not due, although a refresh token
    // is there to renew it.
    ASSERT_TRUE(storage::store_token(*conn, storage::kSessionType, "no-expiry", std::nullopt, key));
  }
  EXPECT_EQ(*ensure(), "no-expiry");
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(TokenRefreshTest, ADueTokenIsRenewedOnceForConcurrentCallers) {
  store_session("old", 120);  // exactly the margin: due
  store_refresh("r 1/+");
  StubReply granted = StubReply::json(200, R"({"access_token":"new","refresh_token":"r-2","expires_in":3600,"id_token":"x"})");
  granted.head_delay = 300ms;  // the second caller queues behind the first
  stub.script("/oauth/token", {granted});

  // Each thread fills its own slot, and the slots are read only after both joins, so they need no
  // lock.
  std::optional<Result<std::string>> first, second;
  std::thread a([&] { first = ensure(); });
  // 50 ms is well inside the 300 ms for which the reply is held back, so b starts while a's
  // request is under way. b must then pick up the token that a stored instead of sending a second
  // request.
  std::this_thread::sleep_for(50ms);
  std::thread b([&] { second = ensure(); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(**first, "new");
  EXPECT_EQ(**second, "new");

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/oauth/token");
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=r+1%2F%2B&client_id=cid");
  EXPECT_EQ(row("refresh")->token, "r-2");
  const auto session = row("session");
  EXPECT_EQ(session->token, "new");
  ASSERT_TRUE(session->expires_at);
  // The reply grants 3600 seconds and the clock is read again here, so the stored expiry cannot
  // lie beyond now + 3600; ten seconds are allowed for the time spent since. Texts of this
  // fixed-width form sort in time order, so comparing strings is enough.
  EXPECT_GE(*session->expires_at, storage::unix_secs_to_iso8601(now_secs() + 3590));
  EXPECT_LE(*session->expires_at, storage::unix_secs_to_iso8601(now_secs() + 3600));
}

TEST_F(TokenRefreshTest, OnlyARefusedGrantSignsTheUserOut) {
  struct Case {
    int status;
    int64_t expires_in;  // of the stored session
    bool cleared;
    std::string result;  // the token, or the error's display text
  };
  // With 60 seconds left the token is inside the 120-second margin, so a request is sent, yet the
  // token can still serve as the fallback. With -5 there is nothing to fall back on.
  const Case cases[] = {
      {400, 60, true, "auth error: SessionExpired"},
      {401, 60, true, "auth error: SessionExpired"},
      // A misaddressed or misconfigured endpoint: the tokens may be fine.
      {403, 60, false, "auth error: OAuth token endpoint returned 403 Forbidden: {\"error\":\"x\"}"},
      {404, 60, false, "auth error: OAuth token endpoint returned 404 Not Found: {\"error\":\"x\"}"},
      {405, 60, false, "auth error: OAuth token endpoint returned 405 Method Not Allowed: {\"error\":\"x\"}"},
      // Transient: the unexpired token, else try later.
      {503, 60, false, "old"},
      {429, 60, false, "old"},
      {503, -5, false, "auth error: RefreshUnavailable"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} with a token expiring in {}s", c.status, c.expires_in);
    // Without this the cooldown from the case before would hold the request back and the count
    // below would not rise.
    forget_last_attempt();
    // Both rows are written anew because a refused grant in an earlier case has deleted them.
    store_session("old", c.expires_in);
    store_refresh("r-1");
    stub.script("/oauth/token", {StubReply::json(c.status, R"({"error":"x"})")});
    // The stub's list grows over all the cases, so each one is measured by the difference.
    const std::size_t before = token_requests();
    auto got = ensure();
    EXPECT_EQ(token_requests(), before + 1) << label;
    EXPECT_EQ(got ? *got : got.error().display(), c.result) << label;
    EXPECT_EQ(row("session").has_value(), !c.cleared) << label;
    EXPECT_EQ(row("refresh").has_value(), !c.cleared) << label;
  }
}

TEST_F(TokenRefreshTest, TheCooldownAndAMissingRefreshToken) {
  store_session("old", 60);
  store_refresh("r-1");
  stub.script("/oauth/token", {StubReply::json(503, "{}")});
  EXPECT_EQ(*ensure(), "old");
  // Within 30 seconds of that attempt nothing is sent.
  EXPECT_EQ(*ensure(), "old");
  // The session is now past its expiry while the cooldown still holds: nothing may be sent, and
  // there is no usable token to return.
  store_session("old", -1);
  EXPECT_EQ(ensure().error().display(), "auth error: RefreshUnavailable");
  EXPECT_EQ(token_requests(), 1u);

  // Due without a refresh token: signed out, without a request.
  forget_last_attempt();
  {
    auto conn = auth_db.lock();
    // Only the refresh row goes. The session row stays, so this is not the case of no session
    // being stored.
    ASSERT_TRUE(conn->exec("DELETE FROM auth_token WHERE token_type = 'refresh'"));
  }
  EXPECT_EQ(ensure().error().display(), "auth error: SessionExpired");
  EXPECT_FALSE(row("session"));
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(TokenRefreshTest, AnswersWithoutARefreshTokenOrExpiryKeepWhatTheyLack) {
  store_session("old", 10);
  store_refresh("r-keep");
  stub.script("/oauth/token", {StubReply::json(200, R"({"access_token":"new"})")});
  EXPECT_EQ(*ensure(), "new");
  EXPECT_EQ(row("refresh")->token, "r-keep");
  // The refresh token is carried over but the old expiry is not: the new session row has none and
  // so counts as unexpiring.
  EXPECT_EQ(row("session")->expires_at, std::nullopt);
}

TEST_F(TokenRefreshTest, NoTokenReachesALogLine) {
  testing::LogCapture logs;
  store_session("sess-secret-1", 10);
  store_refresh("refresh-secret-1");
  // The replies are used in order, one for each ensure() below. The second grants only 60 seconds,
  // which leaves the renewed token inside the 120-second margin, so the third call is due again
  // and reaches the refusal.
  stub.script("/oauth/token",
              {StubReply::json(503, R"({"error":"down"})"),
               StubReply::json(200, R"({"access_token":"sess-secret-2","refresh_token":"refresh-secret-2","expires_in":60})"),
               StubReply::json(400, R"({"error":"invalid_grant"})")});
  EXPECT_TRUE(ensure());  // transient
  forget_last_attempt();
  EXPECT_EQ(*ensure(), "sess-secret-2");
  forget_last_attempt();
  EXPECT_FALSE(ensure());  // refused: signed out
  ASSERT_EQ(token_requests(), 3u);
  // The three outcomes must really have been logged, because the search below would also pass on
  // an empty log.
  EXPECT_TRUE(logs.contains("transient token refresh failure; keeping tokens"));
  EXPECT_TRUE(logs.contains("access token refreshed via OAuth refresh_token grant"));
  EXPECT_TRUE(logs.contains("refresh token rejected by endpoint, clearing tokens"));
  for (const auto& record : logs.records()) {
    // Collects the message, its fields and the fields of the surrounding spans into one text,
    // since a token could slip out through any of them.
    std::string text = record.message;
    for (const auto& field : record.fields) text += " " + field.value.dump();
    for (const auto& span : record.spans) {
      for (const auto& field : span.fields) text += " " + field.value.dump();
    }
    // The common beginnings match both the stored tokens and the renewed ones.
    for (const char* secret : {"sess-secret", "refresh-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace quorvane::auth::refresh
