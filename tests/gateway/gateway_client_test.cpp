/*
 * Checks a gateway client from the outside, against a local stub HTTP server. A fixture test
 * scripts a reply for a path on the stub, calls a client whose base address points there, and
 * compares the returned value or error, often along with the requests the stub recorded or the log
 * records captured. Replies must be scripted before the call that is to receive them. Failures
 * come back as error values with a kind, a message and a display text.
 */
#include "gateway/gateway_client.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stub_http_server.h"

namespace quorvane::gateway {
namespace {

using namespace std::chrono_literals;
using testing::StubHttpServer;
using testing::StubReply;

// Carries no latency_ms, which lets a test see that field come back as nullopt.
constexpr std::string_view kUsage = R"({"tokens_consumed":12,"cost_usd":0.5,"remaining_usd":9.5,"budget_usd":10})";

bool is_uuid4(const std::string& text) {
  // Built once, on the first call. The third group must start with 4 and the fourth with 8, 9, a
  // or b, which is how a version 4 UUID is marked; upper-case digits do not match.
  static const RE2 kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(text, kUuid4);
}

// Every text a log record carries: message, fields and span fields.
std::string all_text(const std::vector<logging::Record>& records) {
  std::string text;
  for (const auto& record : records) {
    // A newline after each text keeps the end of one and the start of the next from joining into a
    // match that neither holds.
    text += record.message + "\n";
    for (const auto& field : record.fields) text += field.value.dump() + "\n";
    for (const auto& span : record.spans) {
      text += span.name + "\n";
      for (const auto& field : span.fields) text += field.value.dump() + "\n";
    }
  }
  return text;
}

TEST(GatewayClientConfigTest, ReadsTheAddressAndTheStaticTokenFromTheEnvironment) {
  // Both settings are optional so that an unset variable and one set to the empty string stay
  // separate cases: an empty address counts as not configured, while an empty token is kept as a
  // token.
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool configured;
    std::optional<std::string> static_token;
  };
  const Case cases[] = {
      {std::nullopt, "t", false, std::nullopt},  // no address is built in
      {"", "t", false, std::nullopt},
      {"http://gw.test/base/", std::nullopt, true, std::nullopt},
      {"http://gw.test", "", true, ""},  // set but empty is a present, empty token
      {"http://gw.test", "tok", true, "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<unset>"));
    testing::ScopedEnv url("QUORVANE_GATEWAY_URL", c.url);
    testing::ScopedEnv token("QUORVANE_AUTH_TOKEN", c.token);
    auto config = GatewayClientConfig::from_env();
    ASSERT_EQ(config.has_value(), c.configured);
    if (!c.configured) {
      EXPECT_EQ(config.error(), GatewayClientError::not_configured("QUORVANE_GATEWAY_URL is not configured"));
      EXPECT_EQ(config.error().display(), "gateway not configured: QUORVANE_GATEWAY_URL is not configured");
      continue;
    }
    EXPECT_EQ(config->base_url, *c.url);  // kept exactly, trailing '/' included
    EXPECT_EQ(config->static_auth_token, c.static_token);
  }
}

class GatewayClientTest : public ::testing::Test {
 protected:
  GatewayClient client(std::optional<std::string> static_token = std::nullopt, std::string suffix = "") {
    GatewayLimits limits;
    // Kept well under the 5 s delay and the 4 s bound of the transport failure test, so that test
    // can tell a timeout from a late reply.
    limits.request = 1500ms;
    return GatewayClient(GatewayClientConfig{stub.base_url() + suffix, std::move(static_token)}, limits);
  }

  StubHttpServer stub;
};

TEST_F(GatewayClientTest, SendsTheInvokeRequestInItsFixedShape) {
  // One reply is scripted for three calls; the loop below needs the stub to go on giving it.
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":{"ok":true},"usage":)" + std::string(kUsage) + "}")});
  auto gateway = client();
  // The members are out of order here, b before a and z before a. nlohmann::json keeps object keys
  // sorted, so the body sent must read a then b, with a before z inside.
  nlohmann::json input = nlohmann::json::parse(R"({"b":[2,{"z":1,"a":0}],"a":"x"})");

  struct Case {
    // Three states: nullopt leaves the member out of the body, a JSON null is sent as null, and a
    // value is sent with its keys sorted.
    std::optional<nlohmann::json> context;
    // An empty turn id is still an id: it is sent empty, and no fresh one is drawn in its place.
    std::optional<std::string> turn_id;
    std::string tail;  // the request body after "input"
  };
  const Case cases[] = {
      {std::nullopt, "turn-1", "}"},
      {nlohmann::json(nullptr), "turn-2", R"(,"context":null})"},
      {nlohmann::json::parse(R"({"y":1,"x":2})"), "", R"(,"context":{"x":2,"y":1}})"},
  };
  for (const auto& c : cases) {
    auto answer = gateway.invoke_with_token("spec_decompose", "T", input, c.context, c.turn_id);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->result, nlohmann::json({{"ok", true}}));
    EXPECT_EQ(answer->usage.tokens_consumed, 12);
    EXPECT_EQ(answer->usage.latency_ms, std::nullopt);
  }
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/v1/invoke");
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer T");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    // Compared as text and not as parsed JSON, which fixes the order feature, turn_id, input,
    // context and the absence of spaces.
    EXPECT_EQ(seen[i].body, R"({"feature":"spec_decompose","turn_id":")" + *cases[i].turn_id +
                                R"(","input":{"a":"x","b":[2,{"a":0,"z":1}]})" + cases[i].tail);
  }
}

TEST_F(GatewayClientTest, DrawsAFreshTurnIdAndKeepsTheBaseAddressAsGiven) {
  // The base address ends in '/' and the client adds "/v1/invoke", so the path asked for has two
  // slashes. A client that trimmed one would miss this script.
  stub.script("//v1/invoke", {StubReply::json(200, R"({"result":null,"usage":)" + std::string(kUsage) + "}")});
  auto gateway = client("S", "/");
  ASSERT_TRUE(gateway.invoke("f", nlohmann::json::object(), std::nullopt));
  ASSERT_TRUE(gateway.invoke("f", nlohmann::json::object(), std::nullopt));
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& request : seen) {
    EXPECT_EQ(request.path, "//v1/invoke");  // nothing trimmed
    EXPECT_EQ(request.header("Authorization"), "Bearer S");
    auto body = nlohmann::ordered_json::parse(request.body);
    ids.push_back(body["turn_id"].get<std::string>());
    EXPECT_TRUE(is_uuid4(ids.back())) << ids.back();
    EXPECT_FALSE(body.contains("context"));
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(GatewayClientTest, InvokeNeedsAStaticTokenButTakesAnEmptyOne) {
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":1,"usage":)" + std::string(kUsage) + "}")});
  auto without = client().invoke("f", nlohmann::json::object(), std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(),
            "gateway not configured: no static auth token; forward the caller's bearer via invoke_with_token");
  EXPECT_TRUE(stub.requests().empty());

  ASSERT_TRUE(client("").invoke("f", nlohmann::json::object(), std::nullopt));
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].header("Authorization"), "Bearer ");
}

TEST_F(GatewayClientTest, FailureStatusesBecomeApiErrors) {
  const std::string two_hundred(200, 'a');
  const std::string two_byte_200 = [] {
    std::string s;
    // Each turn adds one character of two UTF-8 bytes, giving 200 characters in 400 bytes; a limit
    // counted in bytes would cut this text.
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* label;
    StubReply reply;
    GatewayClientError error;
  };
  // Byte E9 is an accented e in ISO-8859-1 but is not valid UTF-8 by itself. The charset named in
  // the header below tells the client to convert it, and the message then holds C3 A9.
  StubReply latin1 = StubReply::json(502, "caf\xE9");
  latin1.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  // A body that is one JSON object with a string code and a string message gives the error its own
  // code; extra members are ignored. A wrong type, a missing or repeated member, or text after the
  // value falls back to HTTP_ and the status, with the body as message. That message keeps 200
  // characters: 201 become the first 200 and "...".
  const Case cases[] = {
      {"gateway error body", StubReply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"m","extra":1}})"),
       GatewayClientError::api("UNAUTHORIZED", "m")},
      {"plain text", StubReply::json(403, "denied"), GatewayClientError::api("HTTP_403", "denied")},
      {"error without message", StubReply::json(500, R"({"error":{"code":"X"}})"),
       GatewayClientError::api("HTTP_500", R"({"error":{"code":"X"}})")},
      {"code not a string", StubReply::json(500, R"({"error":{"code":5,"message":"m"}})"),
       GatewayClientError::api("HTTP_500", R"({"error":{"code":5,"message":"m"}})")},
      {"repeated member", StubReply::json(500, R"({"error":{"code":"A","code":"B","message":"m"}})"),
       GatewayClientError::api("HTTP_500", R"({"error":{"code":"A","code":"B","message":"m"}})")},
      {"text after the value", StubReply::json(500, R"({"error":{"code":"A","message":"m"}} x)"),
       GatewayClientError::api("HTTP_500", R"({"error":{"code":"A","message":"m"}} x)")},
      {"200 characters stay whole", StubReply::json(500, two_hundred), GatewayClientError::api("HTTP_500", two_hundred)},
      {"201 characters are cut", StubReply::json(500, two_hundred + "b"),
       GatewayClientError::api("HTTP_500", two_hundred + "...")},
      {"characters, not bytes", StubReply::json(500, two_byte_200), GatewayClientError::api("HTTP_500", two_byte_200)},
      {"empty body", StubReply::json(500, ""), GatewayClientError::api("HTTP_500", "")},
      {"named charset", latin1, GatewayClientError::api("HTTP_502", "caf\xC3\xA9")},
  };
  auto gateway = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stub.script("/v1/invoke", {c.reply});
    auto answer = gateway.invoke_raw_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(GatewayClientError::api("HTTP_500", "").display(), "gateway error [HTTP_500]: ");
}

TEST_F(GatewayClientTest, SuccessBodiesAreReadAsJsonThenMapped) {
  struct Case {
    const char* label;
    std::string body;
    // Reading happens in two stages: any JSON value is a good raw answer, while the mapped call
    // also needs the shape of a result with its usage.
    bool raw_ok;
    bool mapped_ok;
  };
  const std::string usage(kUsage);
  // An array of two is read by position as result and usage, and usage itself as an array of four
  // or five numbers. A cost may be an integer, but tokens written as 1.0 are refused, and so is
  // 9223372036854775808, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"object", R"({"result":[1],"usage":)" + usage + R"(,"other":true})", true, true},
      {"null result", R"({"result":null,"usage":)" + usage + "}", true, true},
      {"array form", R"([{"r":1},[1,0.5,2,3,40]])", true, true},
      {"usage of four numbers", R"([1,[1,0.5,2,3]])", true, true},
      {"usage of three numbers", R"([1,[1,0.5,2]])", true, false},
      {"integer cost", R"({"result":1,"usage":{"tokens_consumed":1,"cost_usd":1,"remaining_usd":2,"budget_usd":3}})", true, true},
      {"fractional tokens", R"({"result":1,"usage":{"tokens_consumed":1.0,"cost_usd":1,"remaining_usd":2,"budget_usd":3}})", true, false},
      {"tokens beyond i64", R"({"result":1,"usage":{"tokens_consumed":9223372036854775808,"cost_usd":1,"remaining_usd":2,"budget_usd":3}})", true, false},
      {"no usage", R"({"result":1})", true, false},
      {"bare array", R"([1,2,3])", true, false},
      {"bare string", R"("hello")", true, false},
      {"not JSON", "<html>", false, false},
      {"empty", "", false, false},
  };
  auto gateway = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stub.script("/v1/invoke", {StubReply::json(200, c.body)});
    auto raw = gateway.invoke_raw_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
    EXPECT_EQ(raw.has_value(), c.raw_ok);
    if (raw) {
      // The expected text is parsed only after the client accepted it, because parsing a body such
      // as "<html>" here would throw.
      EXPECT_EQ(*raw, nlohmann::ordered_json::parse(c.body));
    } else {
      EXPECT_EQ(raw.error().kind, GatewayClientError::Kind::Parse);
    }
    auto mapped = gateway.invoke_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
    EXPECT_EQ(mapped.has_value(), c.mapped_ok);
    if (!mapped) {
      EXPECT_EQ(mapped.error().kind, GatewayClientError::Kind::Parse);
    }
  }

  stub.script("/v1/invoke", {StubReply::json(200, R"([{"r":1},[7,0.5,2,3,40]])")});
  auto mapped = gateway.invoke_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->result, nlohmann::json({{"r", 1}}));
  EXPECT_EQ(mapped->usage.tokens_consumed, 7);
  EXPECT_EQ(mapped->usage.budget_usd, 3.0);
  EXPECT_EQ(mapped->usage.latency_ms, 40);

  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":1})")});
  auto missing = gateway.invoke_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "gateway parse error: missing field `usage`");
}

TEST_F(GatewayClientTest, AParseErrorQuotesNoMoreThanTwoHundredCharactersOfTheBody) {
  // JSON forbids a raw control character inside a string, so parsing fails at the byte 01, after
  // 5,000 letters that an unbounded error text could quote.
  stub.script("/v1/invoke", {StubReply::json(200, "\"" + std::string(5000, 'q') + "\x01\"")});
  auto raw = client().invoke_raw_with_token("f", "T", nlohmann::json::object(), std::nullopt, std::nullopt);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, GatewayClientError::Kind::Parse);
  // 200 characters and the three dots of the cut make 203; the body is ASCII, so bytes and
  // characters agree.
  EXPECT_LE(raw.error().message.size(), 203u);
}

TEST_F(GatewayClientTest, TransportFailuresAreNetworkErrors) {
  // Declared outside the block because the number has to outlive the server it came from, which is
  // gone when the block ends.
  int closed_port;
  {
    StubHttpServer gone;
    closed_port = gone.port();
  }
  StubReply slow = StubReply::json(200, R"({"result":1,"usage":)" + std::string(kUsage) + "}");
  slow.head_delay = 5s;  // beyond the client's 1.5 s limit
  stub.script("/v1/invoke", {slow});
  StubReply cut;
  cut.pieces = {R"({"result":)"};
  cut.end = StubReply::End::Reset;
  stub.script("/cut/v1/invoke", {cut});

  struct Case {
    const char* label;
    GatewayClient gateway;
  };
  // The first and last clients are built without limits of their own and use the defaults; only
  // the two from the fixture carry the 1.5 s limit.
  const Case cases[] = {
      {"closed port", GatewayClient(GatewayClientConfig{fmt::format("http://127.0.0.1:{}", closed_port), "S"})},
      {"too slow", client("S")},
      {"body broken off", client("S", "/cut")},
      {"not an address", GatewayClient(GatewayClientConfig{"::nonsense::", "S"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture logs;
    auto begin = std::chrono::steady_clock::now();
    auto answer = c.gateway.invoke("f", nlohmann::json::object(), std::nullopt);
    // Lies between the 1.5 s limit and the 5 s delay: a client that waited for the slow reply
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, GatewayClientError::Kind::Network);
    EXPECT_FALSE(answer.error().message.empty());
    auto logged = logs.find("gateway error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logging::Level::Error);
    EXPECT_EQ(logged[0].field("error"), answer.error().message);
  }
}

TEST_F(GatewayClientTest, CopiesOfOneClientCallFromManyThreadsAtOnce) {
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":"ok","usage":)" + std::string(kUsage) + "}")});
  const GatewayClient shared = client("S");
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread holds its own copy of the client, while the counter is shared by reference and
    // outlives the threads because they are joined below.
    threads.emplace_back([&, copy = shared] {
      for (int i = 0; i < 5; ++i) {
        auto answer = copy.invoke("f", nlohmann::json{{"i", i}}, std::nullopt);
        if (answer && answer->result == "ok") ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(stub.requests().size(), 40u);
}

TEST_F(GatewayClientTest, LogsTheExchangeButNeverTheToken) {
  const std::string token = "tok-7f3a9c-secret";
  stub.script("/v1/invoke", {StubReply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"bad token"}})")});
  testing::LogCapture logs;
  auto answer = client(token).invoke("f", nlohmann::json::object(), std::nullopt);
  ASSERT_FALSE(answer);

  auto sent = logs.find("gateway request sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, logging::Level::Debug);
  EXPECT_EQ(sent[0].field("method"), "POST");
  auto received = logs.find("gateway response received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].field("status"), "401 Stub");
  auto error = logs.find("gateway error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].field("error"), "bad token");
  // The token has only letters, digits and hyphens, which dump() writes unchanged, so a plain text
  // search would find it in any field.
  EXPECT_EQ(all_text(logs.records()).find(token), std::string::npos);
}

TEST_F(GatewayClientTest, ATokenThatWouldAddHeadersIsRefusedBeforeSending) {
  // A line break would end the Authorization header and begin another. The third token is given
  // with its length, because a string built from the literal alone would stop at the NUL and be a
  // plain "a".
  for (std::string token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto answer = client().invoke_with_token("f", token, nlohmann::json::object(), std::nullopt, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), GatewayClientError::network("invalid header value"));
  }
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace quorvane::gateway
