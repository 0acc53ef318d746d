/*
 * Sends requests through the whole router and checks the account routes against two stub HTTP
 * servers, one acting as the gateway and one as the sign-in provider. Tests put tokens in the
 * table, script a stub's reply, then compare the exact status and body, what the stubs received
 * and how many token rows are left. Environment variables tell the handlers where the stubs are,
 * so a test can take the gateway away by changing one. Logout revokes tokens in the background, so
 * its test must wait for that work before it reads the provider's requests.
 */
#include "api/handlers/account.h"

#include <gtest/gtest.h>

#include "api/routes.h"
#include "app/state.h"
#include "auth/keychain.h"
#include "auth/refresh.h"
#include "auth/storage.h"
#include "core/strict_json.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"
#include "support/token_store.h"

namespace quorvane::api::handlers::account {
namespace {

using namespace std::chrono_literals;
using testing::StubHttpServer;
using testing::StubReply;

// Used both for the state's api_address and for the Host header in send(), so the two agree. No
// test connects to it, because send() calls the router directly.
constexpr uint16_t kAccountPort = 43177;

class AccountRoutesTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so both stubs already have a base URL. The router also
  // exists by then, and tests change the gateway variable between requests, so the handlers have
  // to see its current value at request time.
  void SetUp() override {
    t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kAccountPort});
    testing::attach_token_db(t);
    env.set("QUORVANE_GATEWAY_URL", gateway.base_url());
    env.set("QUORVANE_CLERK_FRONTEND_API", provider.base_url());
    env.set("QUORVANE_CLERK_OAUTH_CLIENT_ID", "cid");
  }

  // Adds the route prefix, the Host and the local token to every request, leaving the caller to
  // give only what varies. Authorization is absent unless passed: account/me works from the
  // caller's header, while usage and logout work from the stored tokens.
  Response send(const std::string& method, const std::string& path, std::optional<std::string> authorization = std::nullopt) {
    Request request;
    request.method = method;
    request.full_path = request.path = "/api/v1/internal" + path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kAccountPort));
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (authorization) request.headers.add("Authorization", *authorization);
    return app(request);
  }

  // Encrypts with the keychain's key, the one under which the handlers can read the row back. A
  // failed ASSERT here leaves only this helper; the calling test is marked failed but carries on.
  void store(std::string_view type, const std::string& token, std::optional<std::string> expires_at = std::nullopt) {
    auto key = auth::keychain::get_or_create_key();
    ASSERT_TRUE(key) << key.error();
    auto conn = t.state->auth_db->lock();
    ASSERT_TRUE(auth::storage::store_token(*conn, type, token, expires_at, *key));
  }
  // Counts rows of every type, so a session token plus a refresh token reads as 2 and a finished
  // logout as 0.
  int64_t all_rows() {
    auto conn = t.state->auth_db->lock();
    return *conn->query_int64("SELECT count(*) FROM auth_token");
  }

  // The address of a loopback port that nothing listens on.
  static std::string closed_gateway() {
    // The stub picks the port, and the inner scope destroys the stub before the URL is built. The
    // number has to be copied out first, which is why it is declared outside.
    uint16_t port = 0;
    {
      StubHttpServer gone;
      port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Builds the compact text that dump() writes, so responses can be compared byte for byte. Quotes
  // inside the message are escaped here too, which matters when a gateway reply such as
  // {"error":"down"} is quoted in it.
  static std::string error_body(std::string_view code, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"]["code"] = std::string(code);
    body["error"]["message"] = std::string(message);
    return body.dump();
  }

  // Members are built in this order and destroyed in reverse, so the router goes first and the
  // stubs outlive the state. The router shares t.state instead of copying it: resetting auth_db in
  // a test changes what the handlers answer.
  testing::KeyFileHome home;
  testing::ScopedEnv env;
  StubHttpServer gateway;
  StubHttpServer provider;
  testing::TestState t;
  App app = routes::build_router(t.state);
};

TEST_F(AccountRoutesTest, WhoAmIPassesTheCallersHeaderAndOnlyARefusalReadsAsSignedOut) {
  Response missing = send("GET", "/account/me");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, error_body("UNAUTHORIZED", "missing or invalid Authorization header"));
  // The byte 0x80 is not ASCII and cannot start a UTF-8 sequence, so this header is refused like a
  // missing one. The check that follows shows that neither request reached the gateway.
  EXPECT_EQ(send("GET", "/account/me", "Bearer \x80").status, 401);
  EXPECT_TRUE(gateway.requests().empty());

  // The reply has user before email and the expected answer has them the other way round: the body
  // is parsed and written again with sorted keys, not passed on as raw bytes.
  gateway.script("/v1/auth/me", {StubReply::json(200, R"({"user":"u","email":"e"})")});
  // The tab after Bearer must be accepted and must arrive at the gateway unchanged, which shows
  // that the header is forwarded as received and not rebuilt from the token.
  Response me = send("GET", "/account/me", "Bearer\tT-1");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"email":"e","user":"u"})");
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer\tT-1");
  // The local token is meant for this application alone, so it must not travel on with the
  // forwarded request.
  EXPECT_EQ(gateway.requests()[0].header("X-Quorvane-Local-Token"), std::nullopt);

  struct Case {
    StubReply reply;
    int status;
    std::string body;
  };
  // Replaces the JSON content type with text/plain. The empty 204 still fails as invalid JSON, so
  // this route goes by whether the body parses and not by its declared type, unlike account/usage.
  auto text = [](int status, std::string body) {
    StubReply reply = StubReply::json(status, std::move(body));
    reply.headers = {{"Content-Type", "text/plain"}};
    return reply;
  };
  const Case cases[] = {
      {text(401, "expired"), 401, error_body("UNAUTHORIZED", "gateway returned 401 Unauthorized: expired")},
      {text(403, "nope"), 401, error_body("UNAUTHORIZED", "gateway returned 403 Forbidden: nope")},
      // An outage is not the end of the session: the page keeps its tokens.
      {text(503, "down"), 503, error_body("SERVICE_UNAVAILABLE", "gateway returned 503 Service Unavailable: down")},
      {text(429, "slow"), 503, error_body("SERVICE_UNAVAILABLE", "gateway returned 429 Too Many Requests: slow")},
      {text(500, "oops"), 502, error_body("UPSTREAM_ERROR", "gateway returned 500 Internal Server Error: oops")},
      {text(404, "where"), 502, error_body("UPSTREAM_ERROR", "gateway returned 404 Not Found: where")},
      {text(204, ""), 502,
       // The JSON library's own words for an empty text differ between its versions.
       error_body("UPSTREAM_ERROR", "invalid JSON from gateway: " + core::strict_json::parse_untrusted("").error())},
  };
  // One reply is scripted and one request sent in each pass, which keeps replies and cases paired.
  for (const Case& c : cases) {
    gateway.script("/v1/auth/me", {c.reply});
    Response answer = send("GET", "/account/me", "Bearer T");
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
  }

  // A gateway that does not answer at all is down, not a fault of this application.
  env.set("QUORVANE_GATEWAY_URL", closed_gateway());
  Response unreachable = send("GET", "/account/me", "Bearer T");
  EXPECT_EQ(unreachable.status, 503);
  // Only the start is compared, because the rest of the message describes the connection failure
  // and is not fixed by this test.
  EXPECT_TRUE(unreachable.body.starts_with(R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"gateway request failed: )"))
      << unreachable.body;

  // A missing setting gives the outage code and not UNAUTHORIZED, so it does not look like the end
  // of a session either.
  env.unset("QUORVANE_GATEWAY_URL");
  EXPECT_EQ(send("GET", "/account/me", "Bearer T").body,
            error_body("SERVICE_UNAVAILABLE", "gateway URL is not configured — cannot look up current user"));
}

TEST_F(AccountRoutesTest, UsageSendsTheStoredTokenAndOnlyARefusalReadsAsSignedOut) {
  // With an empty table the route answers 401 by itself; there is no token to send to the gateway.
  Response none = send("GET", "/account/usage");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, error_body("UNAUTHORIZED", "no session token stored"));

  // A token with time left is sent as it is.
  store(auth::storage::kSessionType, "sess-1", "9999-01-01T00:00:00.000Z");
  store(auth::storage::kRefreshType, "ref-1");
  // Lets a case choose the content type. A 502 with HTML is judged by its status, so the message
  // quotes the page; a 200 with HTML passes the status check and is then refused as non-JSON.
  auto typed = [](int status, std::string body, std::string type) {
    StubReply reply = StubReply::json(status, std::move(body));
    reply.headers = {{"Content-Type", std::move(type)}};
    return reply;
  };
  struct Case {
    StubReply reply;
    int status;
    std::string body;
  };
  // 401 only when the gateway refuses the token; an outage is 503, anything else 502.
  const Case cases[] = {
      {StubReply::json(200, R"({"used":3,"budget":5})"), 200, R"({"budget":5,"used":3})"},
      {StubReply::json(401, R"({"error":"expired"})"), 401,
       error_body("UNAUTHORIZED", R"(gateway returned 401 Unauthorized: {"error":"expired"})")},
      {StubReply::json(403, R"({"error":"no plan"})"), 401,
       error_body("UNAUTHORIZED", R"(gateway returned 403 Forbidden: {"error":"no plan"})")},
      {StubReply::json(429, R"({"error":"slow down"})"), 503,
       error_body("SERVICE_UNAVAILABLE", R"(gateway returned 429 Too Many Requests: {"error":"slow down"})")},
      {StubReply::json(503, R"({"error":"down"})"), 503,
       error_body("SERVICE_UNAVAILABLE", R"(gateway returned 503 Service Unavailable: {"error":"down"})")},
      {StubReply::json(500, R"({"error":"oops"})"), 502,
       error_body("UPSTREAM_ERROR", R"(gateway returned 500 Internal Server Error: {"error":"oops"})")},
      {typed(502, "<html>bad</html>", "text/html"), 502,
       error_body("UPSTREAM_ERROR", "gateway returned 502 Bad Gateway: <html>bad</html>")},
      {typed(200, "<html>ok?</html>", "text/html"), 502, error_body("UPSTREAM_ERROR", "non-JSON response from gateway")},
  };
  for (const Case& c : cases) {
    gateway.script("/v1/account/usage", {c.reply});
    Response answer = send("GET", "/account/usage");
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
    // Holds in every pass, also after the 401 and 403 cases, so a refusal by the gateway does not
    // discard the stored session token.
    EXPECT_EQ(gateway.requests().back().header("Authorization"), "Bearer sess-1");
  }
  env.set("QUORVANE_GATEWAY_URL", closed_gateway());
  Response unreachable = send("GET", "/account/usage");
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_TRUE(unreachable.body.starts_with(R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"gateway request failed: )"))
      << unreachable.body;
  // Failed gateway answers never cost the user their tokens.
  EXPECT_EQ(all_rows(), 2);

  // Without a database the usage route reads as signed out, whereas logout reports an internal
  // error in the same situation.
  t.state->auth_db.reset();
  EXPECT_EQ(send("GET", "/account/usage").body, error_body("UNAUTHORIZED", "auth database not configured"));
}

// A stored token that has expired is renewed at the provider before the gateway sees it; a
// refresh the provider refuses ends the session without asking the gateway, and one it cannot
// answer keeps the tokens.
TEST_F(AccountRoutesTest, UsageRenewsAnExpiredTokenBeforeSendingIt) {
  struct Case {
    const char* name;
    StubReply refresh;
    int status;
    // When empty, the gateway must not be contacted at all.
    std::optional<std::string> sent;  // the gateway's Authorization, when it is asked
    int64_t rows_after;
  };
  // Renewal ends with 2 rows, so the new pair takes the place of the old one instead of piling up
  // beside it. The invalid_grant refusal empties the table, and the provider's 503 leaves both
  // rows for a later try.
  const Case cases[] = {
      {"renewed", StubReply::json(200, R"({"access_token":"sess-new","expires_in":3600,"refresh_token":"ref-2"})"),
       200, "Bearer sess-new", 2},
      {"refused", StubReply::json(400, R"({"error":"invalid_grant"})"), 401, std::nullopt, 0},
      {"provider down", StubReply::json(503, "{}"), 503, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The memory of the last refresh attempt lives outside the fixture. It is cleared before each
    // case so that one outcome cannot affect the next, and again after the loop for the tests that
    // follow.
    auth::refresh::forget_last_attempt();
    { auto conn = t.state->auth_db->lock(); ASSERT_TRUE(auth::storage::clear_tokens(*conn)); }
    // An expiry in the year 2000 has long passed, which forces the route to try the refresh token
    // first.
    store(auth::storage::kSessionType, "sess-old", "2000-01-01T00:00:00.000Z");
    store(auth::storage::kRefreshType, "ref-1");
    provider.script("/oauth/token", {c.refresh});
    // Scripted even for cases that must not reach the gateway: an unwanted call would then succeed
    // and show up as a 200 and an extra request.
    gateway.script("/v1/account/usage", {StubReply::json(200, R"({"used":1})")});
    // The stub keeps its requests across cases, so each case compares against the count taken just
    // before its own request.
    const std::size_t asked_before = gateway.requests().size();

    Response answer = send("GET", "/account/usage");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    ASSERT_FALSE(provider.requests().empty());
    EXPECT_EQ(provider.requests().back().path, "/oauth/token");
    EXPECT_NE(provider.requests().back().body.find("refresh_token=ref-1"), std::string::npos);
    if (c.sent) {
      ASSERT_EQ(gateway.requests().size(), asked_before + 1);
      EXPECT_EQ(gateway.requests().back().header("Authorization"), *c.sent);
    } else {
      EXPECT_EQ(gateway.requests().size(), asked_before);
    }
    EXPECT_EQ(all_rows(), c.rows_after);
  }
  auth::refresh::forget_last_attempt();
}

TEST_F(AccountRoutesTest, LogoutDeletesEveryTokenAndRevokesInTheBackground) {
  // Has to exist before the first logout, so that the records of all the logouts below are
  // captured.
  testing::LogCapture logs;
  // Logging out with nothing stored still succeeds, so repeating a logout is harmless.
  Response empty = send("POST", "/account/logout");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  // Both values contain "secret" so that the log scan below can find a leak. The space and slash
  // in the refresh token also test form encoding: they become + and %2F.
  store(auth::storage::kSessionType, "sess-secret-9");
  store(auth::storage::kRefreshType, "ref secret/9");
  provider.script("/oauth/revoke", {StubReply::json(200, "{}")});
  EXPECT_EQ(send("POST", "/account/logout").status, 204);
  EXPECT_EQ(all_rows(), 0);
  // The 204 does not wait for the provider, so its requests can be read only once the background
  // work is done.
  ASSERT_TRUE(account_logout::wait_for_revocations(5s));
  auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);  // the logout of the empty table revoked nothing
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/oauth/revoke");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Only the refresh token is sent for revocation. The session token was deleted too, yet the
  // provider saw a single request.
  EXPECT_EQ(seen[0].body, "token=ref+secret%2F9&token_type_hint=refresh_token&client_id=cid");
  EXPECT_EQ(send("POST", "/account/logout").status, 204);
  // Waiting matters here as well: without it, a late second revocation could arrive after the
  // count was checked.
  ASSERT_TRUE(account_logout::wait_for_revocations(5s));
  EXPECT_EQ(provider.requests().size(), 1u);

  // A refused revocation is only a warning, after the answer.
  store(auth::storage::kRefreshType, "ref-10");
  provider.script("/oauth/revoke", {StubReply::json(400, "{}")});
  EXPECT_EQ(send("POST", "/account/logout").status, 204);
  ASSERT_TRUE(account_logout::wait_for_revocations(5s));
  auto warnings = logs.find("best-effort Clerk refresh-token revocation failed (ignored)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "auth error: OAuth revoke endpoint returned 400 Bad Request");
  // Looks through the fields of every captured record, not just the warning, for either token
  // stored above.
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.value.dump().find("secret"), std::string::npos) << record.message;
    }
  }

  // A refresh row that cannot be read still goes.
  {
    // Encrypted with a key other than the keychain's, so logout cannot read the token. Deletion
    // must not depend on decryption. The block gives the lock back before the request needs it.
    auto conn = t.state->auth_db->lock();
    ASSERT_TRUE(auth::storage::store_token(*conn, "refresh", "r", std::nullopt, testing::filled_key(1)));
  }
  EXPECT_EQ(send("POST", "/account/logout").status, 204);
  EXPECT_EQ(all_rows(), 0);

  t.state->auth_db.reset();
  Response no_db = send("POST", "/account/logout");
  // Logout cannot report success here, because it could not delete anything.
  EXPECT_EQ(no_db.status, 500);
  EXPECT_EQ(no_db.body, error_body("INTERNAL_ERROR", "auth database not configured"));
}

}  // namespace
}  // namespace quorvane::api::handlers::account
