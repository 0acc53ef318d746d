/*
 * Exercises the relay of a gateway's server-sent events at three depths: as plain text reframing,
 * through the router called in process against a stub gateway, and through a listening server with
 * a raw client socket. In the middle layer a test installs a gateway client with connect(),
 * scripts the stub's reply, calls post() and then pulls the answer with drain(). The gateway is
 * first contacted when the answer's stream is read, so checks on what the stub received have to
 * come after drain(). The fixture's short time limits let stalls and keep-alives show up within a
 * second or so.
 */
#include "api/handlers/llm_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/server.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::llm_stream {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayClientConfig;
using gateway::GatewayLimits;
using testing::StubHttpServer;
using testing::StubReply;

// In the in-process tests nothing listens here; the number only has to agree between the stored
// API address and the Host header that post() sends.
constexpr uint16_t kStreamPort = 43123;
// Names neither a feature nor a context, so the gateway request shows what the handler fills in
// for them.
const std::string kStreamTurn =
    R"({"turn_id":"turn-9","conversation_history":[],"latest_message":"go","current_step":"plan"})";

// Takes its JSON from the code under test, so comparisons through it pin the code, the message and
// the framing. The shape of the JSON itself is pinned by the literal in the error frame test.
std::string error_event(std::string_view code, std::string_view message) {
  return "event: error\ndata: " + error_data(code, message) + "\n\n";
}

// ---- The event relay on its own --------------------------------------------------------------

TEST(EventRelayTest, ReframesEventsAsTheyComplete) {
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
    std::string relayed;
  };
  // The relayed order is fixed whatever the input order: data lines, then the name, then the id.
  // Numbers count relayed events, so in the third case the comment, the bare name and the bare id
  // use none up and "z" still gets 0. In the CRLF case "event: e\r\ndata: b" must stay one event:
  // if CR and LF counted as two line ends, the blank line between them would part the name from
  // its data.
  const Case cases[] = {
      {"numbered from 0", {"data: a\n\ndata: b\n\n"}, "data: a\nid: 0\n\ndata: b\nid: 1\n\n"},
      {"name and two data lines", {"event: delta\ndata: x\ndata: y\n\n"}, "data: x\ndata: y\nevent: delta\nid: 0\n\n"},
      {"events without data take no number",
       {": comment\n\nevent: only-a-name\n\nid: 5\n\ndata: z\n\n"}, "data: z\nid: 0\n\n"},
      {"upstream ids and retries are not passed on", {"id: 99\nretry: 10\ndata: a\n\n"}, "data: a\nid: 0\n\n"},
      {"one leading space dropped", {"data:  two\ndata:\nevent:\n\n"}, "data:  two\ndata: \nevent: \nid: 0\n\n"},
      {"the last name counts", {"event: a\nevent: b\ndata: d\n\n"}, "data: d\nevent: b\nid: 0\n\n"},
      {"field names are case-sensitive", {"Data: x\nDATA: y\ndata: z\n\n"}, "data: z\nid: 0\n\n"},
      {"split over pieces", {"da", "ta: a\n", "\ndata", ": b\n\n"}, "data: a\nid: 0\n\ndata: b\nid: 1\n\n"},
      {"CRLF framing", {"data: a\r\n\r\nevent: e\r\ndata: b\r\n\r\n"}, "data: a\nid: 0\n\ndata: b\nevent: e\nid: 1\n\n"},
      {"CR framing", {"data: a\r\rdata: b\r\r"}, "data: a\nid: 0\n\ndata: b\nid: 1\n\n"},
      {"CRLF split between pieces", {"data: a\r", "\n\r", "\ndata: b\r", "\n\r\n"}, "data: a\nid: 0\n\ndata: b\nid: 1\n\n"},
      {"an unfinished event waits", {"data: a\n\ndata: b\n"}, "data: a\nid: 0\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new relay for each case, since numbering and half-read text carry over from one feed() to
    // the next.
    EventRelay relay;
    std::string out;
    // Output is appended to the same string over all pieces, so only the total is compared, not
    // the piece at which an event came out.
    for (const auto& piece : c.pieces) ASSERT_TRUE(relay.feed(piece, out));
    EXPECT_EQ(out, c.relayed);
  }
}

// The limit is 1 MiB, which is 16 blocks of 64 KiB, and it applies to the text held for one event.
// feed() returns false once it is passed.
TEST(EventRelayTest, OneEventsTextIsCappedButAStreamIsNot) {
  EventRelay endless_line;
  std::string out;
  const std::string block(64 * 1024, 'x');
  bool within = true;
  // The prefix goes on the first block alone and no line end ever follows. Seventeen blocks make 1
  // MiB plus 64 KiB, so a refusal must come by the last one, and the loop stops there.
  for (int i = 0; i < 17 && within; ++i) within = endless_line.feed(i == 0 ? "data: " + block : block, out);
  EXPECT_FALSE(within);
  // Text of the refused event must not leak out in part.
  EXPECT_TRUE(out.empty());

  EventRelay many_lines;
  within = true;
  // Every line is complete here, but without a blank line the event stays open; 20 lines come to
  // 1.25 MiB.
  for (int i = 0; i < 20 && within; ++i) within = many_lines.feed("data: " + block + "\n", out);
  EXPECT_FALSE(within);  // one event of many lines counts as a whole

  EventRelay many_events;
  out.clear();
  // Forty events hold 2.5 MiB together, yet each blank line starts the count afresh, so no feed()
  // may be refused.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(many_events.feed("data: " + block + "\n\n", out));
  EXPECT_EQ(many_events.relayed(), 40u);
}

TEST(EventRelayTest, ErrorFramesSplitTheirDataAtEveryLineEnd) {
  EXPECT_EQ(error_frame(R"({"error":1})"), "event: error\ndata: {\"error\":1}\n\n");
  // CRLF, a lone CR and a lone LF each end one line, giving "{", the indented member, "}" and an
  // empty rest after the final LF. Each gets its own "data: " prefix, because a raw line end
  // inside the data would cut the field short for the reader.
  EXPECT_EQ(error_frame("{\r\n  \"error\": 1\r}\n"), "event: error\ndata: {\ndata:   \"error\": 1\ndata: }\ndata: \n\n");
  EXPECT_EQ(error_data("STREAM_ERROR", "x\"y"), R"({"error":{"code":"STREAM_ERROR","message":"x\"y"}})");
}

// ---- The handler and the relay against a stand-in gateway ------------------------------------

class LlmStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kStreamPort}); }

  // Can be called again within a test to swap the client, as the case tables do. Keep the idle
  // limit several times the keep-alive interval: a stall must last long enough to show a
  // keep-alive before the relay gives up.
  void connect(std::optional<std::string> static_token = std::nullopt, std::string base = "",
               std::chrono::milliseconds keep_alive = 60ms, std::chrono::milliseconds idle = 400ms) {
    GatewayLimits limits;
    limits.stream_keep_alive = keep_alive;
    limits.stream_idle = idle;
    limits.stream_connect = 2s;
    t.state->gateway.emplace(GatewayClientConfig{base.empty() ? stub.base_url() : base, std::move(static_token)}, limits);
  }

  // Calls the router directly, so no server reads the stream in the background. Passing no
  // authorization leaves the header out, which differs from sending an empty "Bearer ".
  Response post(const std::string& body, std::optional<std::string> authorization = "Bearer T") {
    Request request;
    request.method = "POST";
    request.full_path = request.path = "/api/v1/internal/llm/novi-coder-stream";
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kStreamPort));
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    request.headers.add("Content-Type", "application/json");
    if (authorization) request.headers.add("Authorization", *authorization);
    request.body = body;
    return app(request);
  }

  // Every piece of a streamed answer until its end.
  static std::vector<std::string> drain(Response& response) {
    // Blocks in next() until the stream reports its end, so a relay that never gives up would hang
    // the test. An answer without a stream yields no pieces, and the caller's comparison then
    // fails.
    std::vector<std::string> pieces;
    if (!response.stream) return pieces;
    while (auto piece = response.stream->next()) pieces.push_back(std::move(*piece));
    return pieces;
  }

  // How many keep-alives appear depends on timing, so they are dropped before texts are compared.
  // That works because a keep-alive arrives as a piece of its own, never glued to an event.
  static std::string joined(const std::vector<std::string>& pieces, bool keep_alives = false) {
    std::string out;
    for (const auto& piece : pieces) {
      if (!keep_alives && piece == ":\n\n") continue;
      out += piece;
    }
    return out;
  }

  StubHttpServer stub;
  testing::TestState t;
  // Built from t.state, so it has to stay declared after t.
  App app = routes::build_router(t.state);
};

// Pieces are the chunks on the wire, sent with the gap between them, and need not match event
// boundaries. The end decides what follows the last one: an orderly close, a connection held open
// in silence, or a reset.
StubReply events(std::vector<std::string> pieces, std::chrono::milliseconds gap = 20ms,
                 StubReply::End end = StubReply::End::Close) {
  StubReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.pieces = std::move(pieces);
  reply.gap = gap;
  reply.chunked = true;
  reply.end = end;
  return reply;
}

TEST_F(LlmStreamTest, RelaysTheGatewaysEventsAndSendsNothingBeforeTheBodyIsRead) {
  connect();
  stub.script("/v1/invoke-stream", {events({"event: text\ndata: Hel", "lo\n\nevent: text\ndata: world\n\n",
                                             "event: done\ndata: {\"ok\":true}\n\n"})});
  Response response = post(kStreamTurn);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("cache-control"), "no-cache");
  // Gives a handler that calls the gateway too early time to be caught by the next check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stub.requests().empty());

  EXPECT_EQ(joined(drain(response)),
            "data: Hello\nevent: text\nid: 0\n\ndata: world\nevent: text\nid: 1\n\ndata: {\"ok\":true}\nevent: done\nid: 2\n\n");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/invoke-stream");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The input members come out in alphabetical order, and the absent context is sent as an empty
  // object.
  EXPECT_EQ(seen[0].body,
            R"({"context":{},"feature":"novi_coder","input":{"conversation_history":[],"current_step":"plan","latest_message":"go"},"turn_id":"turn-9"})");
}

TEST_F(LlmStreamTest, EachWayAStreamEnds) {
  const std::string pretty_error = "{\r\n  \"error\": {\"code\": \"QUOTA\", \"message\": \"spent\"}\r\n}";
  // Longer than the 200 bytes of a failure body that the error message quotes.
  const std::string long_text(300, 'w');
  StubReply unauthorized = StubReply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"expired"}})");
  StubReply pretty = StubReply::json(429, pretty_error);
  StubReply plain = StubReply::json(500, long_text);
  StubReply late_head = events({"data: late\n\n"});
  // The head is due after 2 s, while the idle limit below is 600 ms and the drain must finish in
  // under 2 s. The relay therefore has to give up before the head arrives.
  late_head.head_delay = 2s;
  const std::string block(64 * 1024, 'x');
  // "data: " and then 20 blocks with no line end, 1.25 MiB in all, which passes the 1 MiB limit
  // for one event.
  std::vector<std::string> endless = {"data: "};
  for (int i = 0; i < 20; ++i) endless.push_back(block);
  // A failure status whose body never finishes: the handler must report the first 200 bytes
  // without waiting for an end.
  StubReply endless_failure = events(std::vector<std::string>(20, block), 0ms, StubReply::End::Hold);
  endless_failure.status = 502;

  struct Case {
    const char* label;
    StubReply reply;
    std::string relayed;               // keep-alives left out
    std::optional<bool> keep_alives;   // at least one was sent (none: either way)
  };
  // An orderly end drops the half-read event without an error, while a reset drops it and adds
  // one. The stall's message says 250 seconds although the limit here is 600 ms, because that text
  // is fixed and not computed from the limit. The split character is C3 A9 in UTF-8, so bytes must
  // be joined across chunks before anyone treats them as text.
  const Case cases[] = {
      {"a gateway error body", unauthorized,
       "event: error\ndata: {\"error\":{\"code\":\"UNAUTHORIZED\",\"message\":\"expired\"}}\n\n", false},
      {"a pretty-printed error body", pretty,
       "event: error\ndata: {\ndata:   \"error\": {\"code\": \"QUOTA\", \"message\": \"spent\"}\ndata: }\n\n", false},
      {"a plain failure body", plain, error_event("GATEWAY_ERROR", "Worker non-success: " + long_text.substr(0, 200)),
       false},
      {"a stall", events({"data: a\n\n"}, 0ms, StubReply::End::Hold),
       "data: a\nid: 0\n\n" + error_event("STREAM_TIMEOUT", "No data received from gateway for 250 seconds"), true},
      {"a reset mid-body", events({"data: a\n\n", "data: b"}, 20ms, StubReply::End::Reset),
       "data: a\nid: 0\n\n" + error_event("STREAM_ERROR", "Connection interrupted during streaming"), false},
      {"an end mid-event", events({"data: a\n\n", "data: b\n"}), "data: a\nid: 0\n\n", false},
      {"CRLF framing", events({"data: a\r\n\r\n", "event: e\r\ndata: b\r\n\r\n"}),
       "data: a\nid: 0\n\ndata: b\nevent: e\nid: 1\n\n", false},
      {"a character split between chunks", events({"data: caf\xC3", "\xA9\n\n"}), "data: caf\xC3\xA9\nid: 0\n\n", false},
      {"an endless line", events(endless, 0ms, StubReply::End::Hold),
       error_event("STREAM_ERROR", "Gateway event exceeded 1 MiB without an event boundary"), std::nullopt},
      {"an endless failure body", endless_failure,
       error_event("GATEWAY_ERROR", "Worker non-success: " + block.substr(0, 200)), std::nullopt},
      {"no head in time", late_head, error_event("GATEWAY_ERROR", "Failed to connect to gateway stream"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    connect(std::nullopt, "", 150ms, 600ms);
    stub.script("/v1/invoke-stream", {c.reply});
    // The stub's count runs on over all cases, so each one measures from its own start.
    std::size_t closes = stub.client_closes();
    Response response = post(kStreamTurn);
    auto begin = std::chrono::steady_clock::now();
    auto pieces = drain(response);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(joined(pieces), c.relayed);
    bool kept_alive = std::find(pieces.begin(), pieces.end(), ":\n\n") != pieces.end();
    // A stream that ends at once sends none, unless a busy machine stretched it past the
    // keep-alive interval: then one is right.
    if (c.keep_alives && (*c.keep_alives || took < 100ms)) {
      EXPECT_EQ(kept_alive, *c.keep_alives);
    }
    if (c.reply.end == StubReply::End::Hold) {
      // The relay let go of the gateway's connection when it gave up.
      EXPECT_TRUE(stub.wait_for_client_closes(closes + 1, 2s));
    }
  }
}

TEST_F(LlmStreamTest, KeepAlivesFlowWhileTheGatewayIsSilent) {
  connect(std::nullopt, "", 30ms, 2s);
  stub.script("/v1/invoke-stream", {events({"data: first\n\n", "data: second\n\n"}, 300ms)});
  Response response = post(kStreamTurn);
  auto pieces = drain(response);
  auto first = std::find(pieces.begin(), pieces.end(), "data: first\nid: 0\n\n");
  auto second = std::find(pieces.begin(), pieces.end(), "data: second\nid: 1\n\n");
  ASSERT_NE(first, pieces.end());
  ASSERT_NE(second, pieces.end());
  EXPECT_EQ(second, pieces.end() - 1);
  // The 300 ms gap has room for about ten keep-alives at 30 ms; asking for two leaves slack for a
  // slow machine. The second event still has id 1, so keep-alives take no number.
  EXPECT_GE(std::count(first, second, std::string(":\n\n")), 2);
  EXPECT_EQ(joined(pieces), "data: first\nid: 0\n\ndata: second\nid: 1\n\n");
}

TEST_F(LlmStreamTest, AStreamOutlastsTheClientsRequestLimit) {
  GatewayLimits limits;
  // Three events 150 ms apart need about 300 ms, which is past this limit, so a relay bound by it
  // would lose the last one.
  limits.request = 200ms;  // bounds a whole invoke, never a relay
  limits.stream_keep_alive = 1s;
  limits.stream_idle = 2s;
  t.state->gateway.emplace(GatewayClientConfig{stub.base_url(), std::nullopt}, limits);
  stub.script("/v1/invoke-stream", {events({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 150ms)});
  Response response = post(kStreamTurn);
  EXPECT_EQ(joined(drain(response)), "data: 1\nid: 0\n\ndata: 2\nid: 1\n\ndata: 3\nid: 2\n\n");
}

TEST_F(LlmStreamTest, OneEventAnswersAndTheTokenChoice) {
  // No connect() has run, so no gateway client exists. The error is a finished body with status
  // 200, not a stream.
  Response offline = post(kStreamTurn);
  EXPECT_EQ(offline.status, 200);
  EXPECT_FALSE(offline.stream);
  EXPECT_EQ(offline.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(offline.body, error_event("SERVICE_UNAVAILABLE", "LLM gateway is not configured"));

  connect();
  Response no_token = post(kStreamTurn, std::nullopt);
  EXPECT_EQ(no_token.status, 200);
  EXPECT_EQ(no_token.body, error_event("UNAUTHORIZED", "no session token available for gateway stream"));
  EXPECT_TRUE(stub.requests().empty());

  // Scripted once for all three cases: the stub goes on giving its last reply.
  stub.script("/v1/invoke-stream", {events({"data: ok\n\n"})});
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> static_token;
    std::string sent;
  };
  // The scheme is matched with exact case. "bearer T" is therefore no caller's token and the
  // static one is used, whereas "Bearer " matches and is forwarded with nothing after it.
  const Case cases[] = {
      {std::nullopt, "S", "Bearer S"},
      {"Bearer ", "S", "Bearer "},  // an empty bearer is still the caller's
      {"bearer T", "S", "Bearer S"},
  };
  for (const auto& c : cases) {
    connect(c.static_token);
    Response response = post(kStreamTurn, c.authorization);
    EXPECT_EQ(joined(drain(response)), "data: ok\nid: 0\n\n");
    ASSERT_FALSE(stub.requests().empty());
    EXPECT_EQ(stub.requests().back().header("Authorization"), c.sent);
  }

  // A malformed turn is refused with a real error status before any event stream begins.
  Response refused = post(R"({"turn_id":"t"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_FALSE(refused.stream);
}

TEST_F(LlmStreamTest, AnUnreachableGatewayIsOneErrorEvent) {
  int closed_port;
  {
    // Borrows a free port and releases it at the end of the block, so that connecting to it is
    // refused.
    StubHttpServer gone;
    closed_port = gone.port();
  }
  connect(std::nullopt, fmt::format("http://127.0.0.1:{}", closed_port));
  Response response = post(kStreamTurn);
  EXPECT_EQ(joined(drain(response)), error_event("GATEWAY_ERROR", "Failed to connect to gateway stream"));
}

// Through the application's own server: the caller's departure reaches the gateway.
TEST_F(LlmStreamTest, ACallerWhoLeavesClosesTheGatewaysConnection) {
  // Keep-alives far apart: only the server's watch on the connection can notice the departure.
  connect(std::nullopt, "", 60s, 120s);
  stub.script("/v1/invoke-stream", {events({"data: a\n\n"}, 0ms, StubReply::End::Hold)});
  auto listener = server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t port = listener->port;
  // The listener picked its own port, so the stored address must follow it before the request,
  // whose Host header names the same port.
  t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
  auto started = server::Server::start(std::move(*listener), app);
  ASSERT_TRUE(started);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::string request = fmt::format(
      "POST /api/v1/internal/llm/novi-coder-stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvane-Local-Token: {}\r\n"
      "Authorization: Bearer T\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, t.state->local_api_token, kStreamTurn.size(), kStreamTurn);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // Read until the first relayed event has arrived.
  std::string received;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (received.find("id: 0") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // The short wait returns here regularly, so the 3 s deadline is honoured even if nothing
    // arrives.
    if (::poll(&wait, 1, 100) <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_NE(received.find("data: a\nid: 0\n\n"), std::string::npos) << received;
  EXPECT_NE(received.find("content-type: text/event-stream"), std::string::npos) << received;
  EXPECT_NE(received.find("cache-control: no-cache"), std::string::npos) << received;
  // Rules out that the gateway connection had closed already, so the close awaited below can be
  // put down to the caller leaving.
  EXPECT_EQ(stub.client_closes(), 0u);

  ::close(fd);
  EXPECT_TRUE(stub.wait_for_client_closes(1, 3s));
  (*started)->stop();
}

}  // namespace
}  // namespace quorvane::api::handlers::llm_stream
