/*
 * Checks the two routes that answer an LLM request in one piece, spec decomposition and the
 * conversation turn. A request passes from body checks to the choice of token, then to the gateway
 * call with at most one repeat after an authentication failure, and last to the mapping of the
 * outcome onto a status and body. The fixture plays the gateway with a stub, and the tests compare
 * both what the stub received and what the caller got back. The last two tests leave HTTP out and
 * drive the retry logic directly with canned outcomes.
 */
#include "api/handlers/llm.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "api/routes.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::llm {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayClientConfig;
using gateway::GatewayLimits;
using testing::StubHttpServer;
using testing::StubReply;

constexpr uint16_t kLlmPort = 43121;
// Goes into the gateway's answer but is absent from the decomposition answer that the caller gets.
const std::string kLlmUsage = R"({"tokens_consumed":3,"cost_usd":0.01,"remaining_usd":4.99,"budget_usd":5})";

// The phase's "id" and the outer "project_id" are extras that must not reach the gateway. The null
// tech_stack is deliberate: null is accepted and passed on, while leaving the member out is a 422.
const std::string kDecomposeBody =
    R"({"feature_description":"Export","tech_stack":null,"constraints":["no new deps"],)"
    R"("existing_phases":[{"name":"Setup","description":"done","id":"x"}],"project_id":"p1"})";

// The order is pasted in as raw JSON text, so a case can supply numbers such as 2.5 or 2147483648
// that an int parameter could not carry. "estimate" is an extra that the caller's answer leaves
// out.
std::string phase_json(const std::string& name, const std::string& order, bool with_criteria = true) {
  std::string text = R"({"name":")" + name + R"(","phase_order":)" + order +
                     R"(,"description":"d","tasks":["t"],"dependencies":[],"deliverables":["x"],"estimate":3)";
  if (with_criteria) text += R"(,"acceptance_criteria":["ok"])";
  return text + "}";
}

std::string decompose_answer(const std::string& phases) {
  return R"({"result":{"phases":[)" + phases + R"(]},"usage":)" + kLlmUsage + "}";
}

// The message's "at" and the unsorted context keys are there to show, in the gateway request, that
// unknown members are dropped and context keys are sorted.
const std::string kTurnBody =
    R"({"turn_id":"turn-7","conversation_history":[{"role":"user","content":"hi","at":1}],)"
    R"("latest_message":"next?","current_step":"scope","context":{"b":1,"a":2}})";

class LlmRoutesTest : public ::testing::Test {
 protected:
  // The same port goes into the Host header in post(); no server listens on it, since the router
  // is called directly.
  void SetUp() override { t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kLlmPort}); }

  // May be called repeatedly in one test to swap the client. Without a static token, only a bearer
  // from the caller can authorize a gateway call.
  void connect(std::optional<std::string> static_token = std::nullopt, std::string base = "") {
    GatewayLimits limits;
    limits.request = 2s;
    t.state->gateway.emplace(GatewayClientConfig{base.empty() ? stub.base_url() : base, std::move(static_token)}, limits);
  }

  // The path is relative to the internal prefix. By default no Authorization header is sent, so a
  // test that passes none depends on the static token. An empty content type leaves that header
  // out.
  Response post(const std::string& path, const std::string& body, std::optional<std::string> authorization = std::nullopt,
                const std::string& content_type = "application/json") {
    Request request;
    request.method = "POST";
    request.full_path = request.path = "/api/v1/internal" + path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kLlmPort));
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (!content_type.empty()) request.headers.add("Content-Type", content_type);
    if (authorization) request.headers.add("Authorization", *authorization);
    request.body = body;
    return app(request);
  }

  // Compact JSON without spaces, so answers can be compared as exact text.
  static std::string error_body(std::string_view code, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"]["code"] = std::string(code);
    body["error"]["message"] = std::string(message);
    return body.dump();
  }

  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const auto& request : stub.requests()) out.push_back(request.header("Authorization").value_or("<none>"));
    return out;
  }

  StubHttpServer stub;
  testing::TestState t;
  // Built from t.state, so it has to stay declared after t.
  App app = routes::build_router(t.state);
};

TEST_F(LlmRoutesTest, SpecDecompositionSendsTheFourInputsAndAnswersTheGatewaysPhases) {
  connect();
  // The phases are given as B with order 2, then A with order 1. The answer must keep that
  // sequence: phase_order is passed through and not used for sorting.
  stub.script("/v1/invoke", {StubReply::json(200, decompose_answer(phase_json("B", "2") + "," + phase_json("A", "1")))});
  Response response = post("/llm/spec-decompose", kDecomposeBody, "Bearer T");

  EXPECT_EQ(response.status, 200) << response.body;
  const std::string phase = R"("description":"d","tasks":["t"],"dependencies":[],"deliverables":["x"],"acceptance_criteria":["ok"]})";
  EXPECT_EQ(response.body, R"({"phases":[{"name":"B","phase_order":2,)" + phase + R"(,{"name":"A","phase_order":1,)" + phase + "]}");

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
  // The caller sends no turn id for a decomposition, so the handler makes a random UUID that can
  // only be matched by form: version digit 4, and 8, 9, a or b at the start of the fourth group.
  // The rest of the body is captured and compared exactly below.
  static const RE2 kShape(
      R"(\{"feature":"spec_decompose","turn_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
      R"("input":(.*)\})");
  std::string input;
  ASSERT_TRUE(RE2::FullMatch(seen[0].body, kShape, &input)) << seen[0].body;
  // Exactly four members in alphabetical order, with the existing phase cut down to its
  // description and name.
  EXPECT_EQ(input, R"({"constraints":["no new deps"],"existing_phases":[{"description":"done","name":"Setup"}],)"
                   R"("feature_description":"Export","tech_stack":null})");
}

TEST_F(LlmRoutesTest, SpecDecompositionFailuresAndTheAuthenticationRetry) {
  const std::string unauthorized = R"({"error":{"code":"UNAUTHORIZED","message":"m"}})";
  const std::string good = decompose_answer(phase_json("A", "1"));
  struct Case {
    const char* label;
    std::vector<StubReply> replies;
    std::optional<std::string> authorization;
    std::optional<std::string> static_token;
    int status;
    std::string body;  // the whole answer, or for 200 empty
    // Doubles as the expected number of calls: two entries mean that one retry was made, and none
    // that the gateway was never reached.
    std::vector<std::string> sent;  // the Authorization of each gateway call
  };
  // A single scripted reply is repeated by the stub, so one 401 stands for two. The error code
  // decides, not the status: "Unauthorized" at status 500 is retried and answered with 401. A
  // failure without an error body gets a code made from its status, such as HTTP_401, with the
  // body text as message. 2147483648 is one more than the largest i32.
  const Case cases[] = {
      {"401 twice: one retry with the same token", {StubReply::json(401, unauthorized)}, "Bearer T", std::nullopt, 401,
       error_body("UNAUTHORIZED", "gateway error [UNAUTHORIZED]: m"), {"Bearer T", "Bearer T"}},
      {"401 then success", {StubReply::json(401, unauthorized), StubReply::json(200, good)}, "Bearer T", std::nullopt,
       200, "", {"Bearer T", "Bearer T"}},
      {"code Unauthorized at another status", {StubReply::json(500, R"({"error":{"code":"Unauthorized","message":"x"}})")},
       "Bearer T", std::nullopt, 401, error_body("UNAUTHORIZED", "gateway error [Unauthorized]: x"), {"Bearer T", "Bearer T"}},
      {"401 without an error body", {StubReply::json(401, "nope")}, "Bearer T", std::nullopt, 401,
       error_body("UNAUTHORIZED", "gateway error [HTTP_401]: nope"), {"Bearer T", "Bearer T"}},
      {"403: no retry", {StubReply::json(403, "denied")}, "Bearer T", std::nullopt, 500,
       error_body("INTERNAL_ERROR", "gateway error [HTTP_403]: denied"), {"Bearer T"}},
      {"a phase without acceptance_criteria", {StubReply::json(200, decompose_answer(phase_json("A", "1", false)))},
       "Bearer T", std::nullopt, 500,
       error_body("INTERNAL_ERROR", "failed to parse gateway response: phases[0]: missing field `acceptance_criteria`"),
       {"Bearer T"}},
      {"a fractional phase_order", {StubReply::json(200, decompose_answer(phase_json("A", "2.5")))}, "Bearer T",
       std::nullopt, 500,
       error_body("INTERNAL_ERROR", "failed to parse gateway response: phases[0].phase_order: invalid type: floating point `2.5`, expected i32"),
       {"Bearer T"}},
      {"a phase_order beyond i32", {StubReply::json(200, decompose_answer(phase_json("A", "2147483648")))}, "Bearer T",
       std::nullopt, 500,
       error_body("INTERNAL_ERROR", "failed to parse gateway response: phases[0].phase_order: invalid value: integer `2147483648`, expected i32"),
       {"Bearer T"}},
      {"no bearer and no static token", {StubReply::json(200, good)}, std::nullopt, std::nullopt, 500,
       error_body("INTERNAL_ERROR",
                  "gateway not configured: no static auth token; forward the caller's bearer via invoke_with_token"),
       {}},
      {"no bearer: the static token", {StubReply::json(200, good)}, std::nullopt, "S", 200, "", {"Bearer S"}},
      {"a lower-case scheme is no bearer", {StubReply::json(200, good)}, "bearer T", "S", 200, "", {"Bearer S"}},
      {"an empty bearer is still the caller's", {StubReply::json(200, good)}, "Bearer ", "S", 200, "", {"Bearer "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Scripting the path again for each case keeps one case's replies from serving the next.
    stub.script("/v1/invoke", c.replies);
    connect(c.static_token);
    // Requests pile up in the stub over the whole table, so the calls of this case are those after
    // this count.
    std::size_t before = stub.requests().size();
    Response response = post("/llm/spec-decompose", kDecomposeBody, c.authorization);
    EXPECT_EQ(response.status, c.status) << response.body;
    // For a success only the status and the tokens matter here; the body is compared in the test
    // above.
    if (c.status != 200) {
      EXPECT_EQ(response.body, c.body);
    }
    auto sent = authorizations();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()), c.sent);
  }
}

TEST_F(LlmRoutesTest, OfflineAndUnreachableGateways) {
  // Runs before connect(), while the state holds no gateway client, so both routes must answer 503
  // without trying a call.
  Response offline = post("/llm/spec-decompose", kDecomposeBody, "Bearer T");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, error_body("SERVICE_UNAVAILABLE", "LLM service not configured"));
  Response offline_turn = post("/llm/novi-coder", kTurnBody, "Bearer T");
  EXPECT_EQ(offline_turn.status, 503);
  EXPECT_EQ(offline_turn.body, error_body("SERVICE_UNAVAILABLE", "LLM service not configured"));

  int closed_port;
  {
    // Takes a free port and gives it up at the end of the block, which leaves an address that
    // refuses connections.
    StubHttpServer gone;
    closed_port = gone.port();
  }
  connect(std::nullopt, fmt::format("http://127.0.0.1:{}", closed_port));
  Response unreachable = post("/llm/spec-decompose", kDecomposeBody, "Bearer T");
  EXPECT_EQ(unreachable.status, 500);
  auto message = nlohmann::json::parse(unreachable.body)["error"]["message"].get<std::string>();
  // Only the prefix is fixed; the text after it describes the network failure and is left open.
  EXPECT_TRUE(message.starts_with("gateway network error: ")) << message;
}

TEST_F(LlmRoutesTest, BodiesAreCheckedBeforeAnyGatewayWork) {
  // A token and a gateway are both in place, so a refusal below can only come from the body or its
  // content type.
  connect("S");
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    int status;
    std::string answer;
  };
  // These refusals are plain text, not the JSON error object used elsewhere. In the second case
  // tech_stack is the number 1 and is not complained about; the error names the incomplete phase
  // by its index. The last body lacks other members too, but the duplicate is what gets reported.
  const Case cases[] = {
      {"/llm/spec-decompose", R"({"feature_description":"x","constraints":[],"existing_phases":[]})", "application/json",
       422, "Failed to deserialize the JSON body into the target type: missing field `tech_stack`"},
      {"/llm/spec-decompose", R"({"feature_description":"x","tech_stack":1,"constraints":[],"existing_phases":[{"name":"n"}]})",
       "application/json", 422,
       "Failed to deserialize the JSON body into the target type: existing_phases[0]: missing field `description`"},
      {"/llm/spec-decompose", kDecomposeBody, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"/llm/novi-coder", R"({"turn_id":"t","conversation_history":[],"current_step":"s"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `latest_message`"},
      {"/llm/novi-coder", R"({"turn_id":"t","turn_id":"u"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `turn_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response response = post(c.path, c.body, "Bearer T", c.content_type);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  // One check after the loop covers all the cases, as none of them may cause a call.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(LlmRoutesTest, AConversationTurnAnswersTheGatewaysBodyUnchanged) {
  connect();
  // "usage" comes before "result" and there is an extra member, so an answer that was parsed and
  // written out again with sorted keys or known fields only would differ from this text.
  const std::string raw = R"({"usage":{"tokens_consumed":1,"cost_usd":0,"remaining_usd":1,"budget_usd":1},"result":{"reply":"hi","step":"next"},"extra":[3,"z"]})";
  stub.script("/v1/invoke", {StubReply::json(200, raw)});
  Response response = post("/llm/novi-coder", kTurnBody, "Bearer T");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, raw);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
  // The request is rebuilt, unlike the answer: the outer members keep a fixed order, while the
  // keys inside input and context are sorted, so {"b":1,"a":2} becomes {"a":2,"b":1}.
  EXPECT_EQ(seen[0].body,
            R"({"feature":"novi_coder","turn_id":"turn-7","input":{"conversation_history":[{"content":"hi","role":"user"}],)"
            R"("current_step":"scope","latest_message":"next?"},"context":{"a":2,"b":1}})");

  // The answer need not be an object. Any JSON value passes, though a 2xx body that is not JSON is
  // an error, as a later test shows.
  stub.script("/v1/invoke", {StubReply::json(200, R"("just text")")});
  Response bare = post("/llm/novi-coder", kTurnBody, "Bearer T");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"("just text")");
}

TEST_F(LlmRoutesTest, ATurnsOptionalMembersShapeTheGatewayRequest) {
  connect("S");
  stub.script("/v1/invoke", {StubReply::json(200, "{}")});
  // Leaves out turn_id, which each case supplies, so that an empty one can be tried as well.
  const std::string head = R"("conversation_history":[],"latest_message":"m","current_step":"s")";
  struct Case {
    std::string members;  // besides the required ones
    std::string sent;     // the gateway request
  };
  // Null counts as absent: the feature falls back to "novi_coder", while project_state and context
  // are left out altogether. False, 0 and the empty string are values and are sent as they are.
  // project_state belongs inside input, whereas context stands beside it.
  const Case cases[] = {
      {R"("turn_id":"","feature":null,"project_state":null,"context":null)",
       R"({"feature":"novi_coder","turn_id":"","input":{"conversation_history":[],"current_step":"s","latest_message":"m"}})"},
      {R"("turn_id":"t","feature":"","project_state":false)",
       R"({"feature":"","turn_id":"t","input":{"conversation_history":[],"current_step":"s","latest_message":"m","project_state":false}})"},
      {R"("turn_id":"t","feature":"other","project_state":{"z":1,"a":[]},"context":0)",
       R"({"feature":"other","turn_id":"t","input":{"conversation_history":[],"current_step":"s","latest_message":"m","project_state":{"a":[],"z":1}},"context":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::size_t before = stub.requests().size();
    Response response = post("/llm/novi-coder", "{" + head + "," + c.members + "}");
    ASSERT_EQ(response.status, 200) << response.body;
    // Has to stop the test on failure, because back() below would otherwise show an earlier case's
    // request.
    ASSERT_EQ(stub.requests().size(), before + 1);
    EXPECT_EQ(stub.requests().back().body, c.sent);
    EXPECT_EQ(stub.requests().back().header("Authorization"), "Bearer S");
  }
  // The array form: the seven values in their order.
  Response positional = post("/llm/novi-coder", R"(["t",null,[["user","hi"]],"m","s",null,null])");
  EXPECT_EQ(positional.status, 200) << positional.body;
  // The message in the history is positional as well: ["user","hi"] is read as role, then content.
  EXPECT_EQ(stub.requests().back().body,
            R"({"feature":"novi_coder","turn_id":"t","input":{"conversation_history":[{"content":"hi","role":"user"}],"current_step":"s","latest_message":"m"}})");
}

TEST_F(LlmRoutesTest, ATurnsOwnFailures) {
  struct Case {
    const char* label;
    std::vector<StubReply> replies;
    std::optional<std::string> static_token;
    int status;
    std::string body;
    std::size_t calls;
  };
  // With no token at all this route answers 503, where spec decomposition answers 500. An empty
  // body marks the case whose message is checked by prefix only.
  const Case cases[] = {
      {"no bearer and no static token", {StubReply::json(200, "{}")}, std::nullopt, 503,
       error_body("SERVICE_UNAVAILABLE", "no session token for LLM request"), 0},
      {"a 2xx body that is not JSON", {StubReply::json(200, "<html>")}, "S", 500, "", 1},
      {"401 twice", {StubReply::json(401, "no")}, "S", 401, error_body("UNAUTHORIZED", "gateway error [HTTP_401]: no"), 2},
      {"403 once", {StubReply::json(403, R"({"error":{"code":"FORBIDDEN","message":"f"}})")}, "S", 500,
       error_body("INTERNAL_ERROR", "gateway error [FORBIDDEN]: f"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stub.script("/v1/invoke", c.replies);
    connect(c.static_token);
    std::size_t before = stub.requests().size();
    Response response = post("/llm/novi-coder", kTurnBody);
    EXPECT_EQ(response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    } else {
      auto message = nlohmann::json::parse(response.body)["error"]["message"].get<std::string>();
      EXPECT_TRUE(message.starts_with("gateway parse error: ")) << message;
    }
    // Two calls for the repeated 401, one for failures that are not retried, and none when there
    // was no token to send.
    EXPECT_EQ(stub.requests().size() - before, c.calls);
  }
}

TEST_F(LlmRoutesTest, ErrorsAreLoggedOnceInTheHandlersSpanWithoutTheToken) {
  connect();
  // Made of letters, digits and hyphens, so JSON escaping cannot change it and the plain text
  // search below would find it wherever it was logged.
  const std::string token = "bearer-5d1e-secret";
  stub.script("/v1/invoke", {StubReply::json(401, "no")});
  // Must exist before the request is sent, or the handler's records would be missed.
  testing::LogCapture logs;
  Response response = post("/llm/spec-decompose", kDecomposeBody, "Bearer " + token);
  ASSERT_EQ(response.status, 401);
  auto events = logs.find("spec_decompose");
  // The gateway is called twice on a 401, yet just one record may result: the first failure is not
  // logged under this name on its own.
  ASSERT_EQ(events.size(), 1u);
  // A 401 refuses the request; it is not the application's fault: a warning.
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].field("error"), "unauthorized: gateway error [HTTP_401]: no");
  ASSERT_FALSE(events[0].spans.empty());
  EXPECT_EQ(events[0].spans.back().name, "spec_decompose");
  // The span must carry no fields, so neither the request nor the token is attached to the records
  // made inside it.
  EXPECT_TRUE(events[0].spans.back().fields.empty());
  // Looks through all captured records, not just the handler's own, and through the fields of
  // their spans as well as their messages.
  for (const auto& record : logs.records()) {
    std::string text = record.message;
    for (const auto& field : record.fields) text += field.value.dump();
    for (const auto& span : record.spans) {
      for (const auto& field : span.fields) text += field.value.dump();
    }
    EXPECT_EQ(text.find(token), std::string::npos) << record.message;
  }
}

// The frame's own branches, with the stored-token refresh stood in for.
TEST(LlmFrameTest, AuthenticationFailuresAreRecognisedByCodeAlone) {
  // "unauthorized" matches in any letter case but only as the whole code, so a trailing space
  // defeats it. "HTTP_401" must match exactly. The message is never consulted, and network or
  // parse errors do not count even when their text is one of these words.
  const std::pair<GatewayClientError, bool> cases[] = {
      {GatewayClientError::api("unauthorized", "x"), true},
      {GatewayClientError::api("UnAuthorized", "x"), true},
      {GatewayClientError::api("HTTP_401", "x"), true},
      {GatewayClientError::api("http_401", "x"), false},
      {GatewayClientError::api("HTTP_403", "unauthorized"), false},
      {GatewayClientError::api("unauthorized ", "x"), false},
      {GatewayClientError::api("NOT_AUTHORIZED", "x"), false},
      {GatewayClientError::network("unauthorized"), false},
      {GatewayClientError::parse("HTTP_401"), false},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(is_auth_failure(error), expected) << error.display();
}

TEST(LlmFrameTest, OneRetryWithWhatTheRefreshGives) {
  using Refreshed = std::expected<std::optional<std::string>, errors::ApiError>;
  const auto unauthorized = GatewayClientError::api("UNAUTHORIZED", "stale");
  struct Case {
    const char* label;
    // A success is a plain int; a failure is wrapped in std::unexpected.
    std::vector<GatewayResult<int>> outcomes;  // of the attempts, in turn
    Refreshed refresh;
    std::expected<int, errors::ApiError> result;
    std::vector<std::optional<std::string>> overrides;  // each attempt's override token
    int refreshes;
  };
  // The first attempt never has an override. Only an authentication failure triggers the refresh,
  // and whatever the second attempt gives is final: another authentication failure becomes
  // unauthorized, other failures become internal. When the refresh itself fails, its error is
  // returned and there is no second attempt.
  const Case cases[] = {
      {"success at once", {7}, std::optional<std::string>("fresh"), 7, {std::nullopt}, 0},
      {"not an auth failure", {std::unexpected(GatewayClientError::network("down"))}, std::optional<std::string>("fresh"),
       std::unexpected(errors::ApiError::internal("gateway network error: down")), {std::nullopt}, 0},
      {"retry with the stored token", {std::unexpected(unauthorized), 8}, std::optional<std::string>("fresh"), 8,
       {std::nullopt, "fresh"}, 1},
      {"no stored token: the same request again", {std::unexpected(unauthorized), 9}, std::optional<std::string>(),
       9, {std::nullopt, std::nullopt}, 1},
      {"refresh refused", {std::unexpected(unauthorized)}, std::unexpected(errors::ApiError::unauthorized("SessionExpired")),
       std::unexpected(errors::ApiError::unauthorized("SessionExpired")), {std::nullopt}, 1},
      {"refresh unavailable", {std::unexpected(unauthorized)},
       std::unexpected(errors::ApiError::service_unavailable("auth error: RefreshUnavailable")),
       std::unexpected(errors::ApiError::service_unavailable("auth error: RefreshUnavailable")), {std::nullopt}, 1},
      {"second auth failure", {std::unexpected(unauthorized), std::unexpected(GatewayClientError::api("HTTP_401", "again"))},
       std::optional<std::string>("fresh"), std::unexpected(errors::ApiError::unauthorized("gateway error [HTTP_401]: again")),
       {std::nullopt, "fresh"}, 1},
      {"second other failure", {std::unexpected(unauthorized), std::unexpected(GatewayClientError::parse("bad"))},
       std::optional<std::string>("fresh"), std::unexpected(errors::ApiError::internal("gateway parse error: bad")),
       {std::nullopt, "fresh"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::optional<std::string>> overrides;
    int refreshes = 0;
    Attempt<int> attempt = [&](const std::optional<std::string>& override_token) {
      overrides.push_back(override_token);
      // The token is recorded first, so the size less one is the index of this attempt. One
      // attempt more than the case lists makes at() throw, and the test fails instead of looping.
      return c.outcomes.at(overrides.size() - 1);
    };
    // The refresh is passed in as a function, so the number of times it is called can be counted;
    // it must not run when the first attempt succeeds.
    auto result = invoke_with_auth_retry<int>(
        [&] {
          ++refreshes;
          return c.refresh;
        },
        attempt);
    EXPECT_EQ(result, c.result);
    // Compares number, order and tokens of the attempts together: {nullopt, "fresh"} means two
    // attempts, the second with the refreshed token.
    EXPECT_EQ(overrides, c.overrides);
    EXPECT_EQ(refreshes, c.refreshes);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::llm
