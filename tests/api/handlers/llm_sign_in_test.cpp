// The language-model routes with sign-in configured: the pre-flight refresh and the retry after
// the gateway refuses a token go through the real token store and a stand-in sign-in provider.
#include <gtest/gtest.h>

#include "api/handlers/llm.h"
#include "api/handlers/llm_stream.h"
#include "api/routes.h"
#include "app/state.h"
#include "auth/keychain.h"
#include "auth/refresh.h"
#include "auth/storage.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"
#include "support/token_store.h"

namespace quorvane::api::handlers {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayClientConfig;
using gateway::GatewayLimits;
using testing::StubHttpServer;
using testing::StubReply;

constexpr uint16_t kSignedInLlmPort = 43131;
const std::string kSignedInDecompose =
    R"({"feature_description":"Export","tech_stack":null,"constraints":[],"existing_phases":[],"project_id":"p1"})";
const std::string kSignedInTurn =
    R"({"turn_id":"turn-1","conversation_history":[],"latest_message":"go","current_step":"plan"})";

class SignedInLlmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::refresh::forget_last_attempt();
    t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kSignedInLlmPort});
    testing::attach_token_db(t);
    env.set("QUORVANE_CLERK_FRONTEND_API", provider.base_url());
    env.set("QUORVANE_CLERK_OAUTH_CLIENT_ID", "cid");
    GatewayLimits limits;
    limits.request = 2s;
    limits.stream_connect = 2s;
    t.state->gateway.emplace(GatewayClientConfig{gateway.base_url(), std::nullopt}, limits);
  }
  void TearDown() override { auth::refresh::forget_last_attempt(); }

  Response post(const std::string& path, const std::string& body) {
    Request request;
    request.method = "POST";
    request.full_path = request.path = "/api/v1/internal" + path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kSignedInLlmPort));
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Authorization", "Bearer caller");
    request.body = body;
    return app(request);
  }

  // A session expiring `in` seconds from now (none: no expiry) and a refresh token.
  void sign_in(const std::string& session, std::optional<int64_t> in) {
    auto key = auth::keychain::get_or_create_key();
    ASSERT_TRUE(key) << key.error();
    std::optional<std::string> expires_at;
    if (in) expires_at = auth::storage::unix_secs_to_iso8601(static_cast<uint64_t>(auth::refresh::now_secs() + *in));
    auto conn = t.state->auth_db->lock();
    ASSERT_TRUE(auth::storage::store_token_pair(*conn, session, expires_at, std::string("ref-1"), *key));
  }
  int64_t all_rows() {
    auto conn = t.state->auth_db->lock();
    return *conn->query_int64("SELECT count(*) FROM auth_token");
  }

  static std::string error_body(std::string_view code, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"]["code"] = std::string(code);
    body["error"]["message"] = std::string(message);
    return body.dump();
  }

  testing::KeyFileHome home;
  testing::ScopedEnv env;
  StubHttpServer gateway;
  StubHttpServer provider;
  testing::TestState t;
  App app = routes::build_router(t.state);
};

// Only a refused refresh token ends the session; a provider that is down, with the session
// expired meanwhile, is an outage: 503, and every token is kept for the next try.
TEST_F(SignedInLlmTest, APreFlightThatCannotRenewTheSessionSaysWhetherItEnded) {
  struct Case {
    const char* label;
    std::optional<int64_t> expires_in;
    int provider_status;
    int status;
    std::string code;
    std::string error;
    int64_t rows_after;
  };
  const Case cases[] = {
      {"the provider refused the refresh token: signed out", 60, 400, 401, "UNAUTHORIZED",
       "unauthorized: auth error: SessionExpired", 0},
      {"the provider is down and the token expired: try later", -10, 503, 503, "SERVICE_UNAVAILABLE",
       "service unavailable: auth error: RefreshUnavailable", 2},
  };
  const std::size_t calls_per_case = 3;
  for (const Case& c : cases) {
    for (const char* path : {"/llm/spec-decompose", "/llm/novi-coder"}) {
      SCOPED_TRACE(std::string(c.label) + " " + path);
      auth::refresh::forget_last_attempt();
      sign_in("sess-1", c.expires_in);
      provider.script("/oauth/token", {StubReply::json(c.provider_status, R"({"error":"invalid_grant"})")});
      Response plain = post(path, std::string(path) == "/llm/novi-coder" ? kSignedInTurn : kSignedInDecompose);
      EXPECT_EQ(plain.status, c.status);
      EXPECT_EQ(plain.body, error_body(c.code, c.error.substr(c.error.find(": ") + 2)));
      EXPECT_EQ(all_rows(), c.rows_after);
    }

    auth::refresh::forget_last_attempt();
    sign_in("sess-1", c.expires_in);
    Response streamed = post("/llm/novi-coder-stream", kSignedInTurn);
    EXPECT_EQ(streamed.status, 200) << c.label;
    EXPECT_FALSE(streamed.stream) << c.label;
    EXPECT_EQ(streamed.body, llm_stream::error_frame(llm_stream::error_data(c.code, c.error))) << c.label;
    EXPECT_EQ(all_rows(), c.rows_after) << c.label;
  }
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_EQ(provider.requests().size(), std::size(cases) * calls_per_case);

  // Signed in nowhere: the session check comes before the caller's bearer and the gateway.
  {
    auto conn = t.state->auth_db->lock();
    ASSERT_TRUE(conn->exec("DELETE FROM auth_token"));
  }
  t.state->gateway.reset();
  EXPECT_EQ(post("/llm/novi-coder-stream", kSignedInTurn).body,
            llm_stream::error_frame(
                llm_stream::error_data("UNAUTHORIZED", "unauthorized: auth error: No session token stored")));
}

TEST_F(SignedInLlmTest, ARenewedSessionLetsTheCallProceedAndTheRetryUsesTheStoredToken) {
  const std::string phases = R"({"result":{"phases":[]},"usage":{"tokens_consumed":1,"cost_usd":0,"remaining_usd":1,"budget_usd":1}})";
  sign_in("sess-old", 30);
  provider.script("/oauth/token", {StubReply::json(200, R"({"access_token":"sess-new","expires_in":3600})")});
  gateway.script("/v1/invoke", {StubReply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"m"}})"),
                                StubReply::json(200, phases)});
  Response answer = post("/llm/spec-decompose", kSignedInDecompose);
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(provider.requests().size(), 1u);
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer caller");
  // After the gateway refused the caller's token, the retry carries the renewed session.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sess-new");
}

}  // namespace
}  // namespace quorvane::api::handlers
