/*
 * Exercises the HTTP application in process: requests are built by hand, handed to the callable
 * `App`, and judged by status, body, headers and the log records captured meanwhile. The fixture
 * tests run the full route table, where a request meets the Host check, then the CORS layer, then
 * request logging, and only then route matching, the family's guard and the handler. The tests
 * that call `Router::dispatch` directly skip those outer layers and use small tables of their own,
 * with a null state that their handlers ignore. For the layered application the state's
 * `api_address` has to be set before a request is sent, because the Host check compares against
 * it.
 */
#include "api/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/extract.h"
#include "api/routes.h"
#include "app/state.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::router {
namespace {

using quorvane::testing::LogCapture;

// Nothing listens on this port in these tests. It only has to be the same number in the Host
// header and in the state's `api_address`.
constexpr uint16_t kPort = 40321;
const std::string kHost = "127.0.0.1:" + std::to_string(kPort);
// The two values below have to equal what a default `TestState` holds, since requests carrying
// them are expected to pass the guards. They differ from each other so that a test can send one
// where the other is due.
const std::string kLocalToken(64, 'a');
const std::string kHookSecret(64, 'b');

// Builds a request as if already parsed from the wire, splitting the target at the first `?`:
// "/busy?limit=5" gives the path "/busy" and the query "limit=5". The right Host is added first
// and `headers` are added after it, not in place of it, so passing a Host here yields two of them;
// call `headers.set` on the result to replace it.
Request make_request(std::string method, std::string_view target,
                     std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  auto question = target.find('?');
  // Both start out equal and still percent-encoded. The router later cuts a family's prefix off
  // `path` and leaves `full_path` whole.
  request.full_path = request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.headers.add("Host", kHost);
  for (auto& [name, value] : headers) request.headers.add(name, value);
  request.body = std::move(body);
  return request;
}

// The real application over a fresh state, as the server runs it.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an address the Host check answers 403, so this has to come before the first request
    // of a test.
    test_state.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kPort});
    app = routes::build_router(test_state.state);
  }
  // Builds a new request for each call, because guards and handlers receive it by non-const
  // reference and may alter it.
  Response call(std::string method, std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}) {
    Request request = make_request(std::move(method), target, std::move(headers), std::move(body));
    return app(request);
  }

  // Declared first, so it is constructed before the state and the application and destroyed after
  // them.
  LogCapture logs;
  quorvane::testing::TestState test_state;
  App app;
};

TEST_F(AppTest, HealthAnswersOkWithoutAnyOtherHeader) {
  Response response = call("GET", "/api/v1/health");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status":"ok"})");
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
}

// A route is matched before its family's guard runs. None of these requests carries a token, so a
// 404 or 405 where the guard would say 401 shows that the guard was not reached.
TEST_F(AppTest, UnknownPathsAndMethodsAreAnsweredBeforeAnyGuard) {
  // Matched route without a token: the guard refuses.
  EXPECT_EQ(call("GET", "/api/v1/internal/projects").status, 401);

  // Paths are matched as sent: a trailing slash, a doubled slash or an encoded letter (`%69` is
  // `i`) is not normalised into a known route.
  const std::pair<const char*, const char*> not_found[] = {
      {"GET", "/api/v1/internal/no-such-route"},
      {"GET", "/api/v1/internal/projects/"},
      {"GET", "/api/v1/internal/active-project"},
      {"GET", "/api/v1/internal"},
      {"GET", "/api/v1/internal/"},
      {"GET", "/api/v1/mcp/nothing"},
      {"GET", "/api/v1/internal//projects"},
      {"GET", "/api/v1/health/"},
      {"GET", "/"},
      {"GET", "*"},
      {"GET", "/api/v1/%69nternal/projects"},
  };
  for (const auto& [method, path] : not_found) {
    Response response = call(method, path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "") << path;
  }

  Response patch = call("PATCH", "/api/v1/internal/project/abc");
  // The path exists but has no PATCH route, so the answer is 405 rather than 404, again without a
  // token having been asked for.
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.body, "");
  // Compared as one string, so the order of the methods and the lack of spaces count too.
  EXPECT_EQ(patch.headers.get("allow"), "GET,PUT,DELETE");
  EXPECT_EQ(call("DELETE", "/api/v1/mcp/project").headers.get("allow"), "GET,POST");
  EXPECT_EQ(call("GET", "/hook/pre-tool-use").status, 405);
}

TEST_F(AppTest, GuardsAnswerTheirOwnRefusals) {
  Response local = call("GET", "/api/v1/internal/projects", {{"X-Quorvane-Local-Token", "wrong"}});
  EXPECT_EQ(local.status, 401);
  EXPECT_EQ(local.body, R"({"error":"missing_or_invalid_local_token","message":"send the local token (~/.quorvane/local-api.token) in the X-Quorvane-Local-Token header"})");

  Response missing = call("POST", "/api/v1/mcp/project", {}, "{}");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, R"({"error":"missing_project_token"})");
  // As long as the other test tokens, but no project in the fresh state owns it. It separates an
  // unknown token from an absent one, which gets its own error above.
  Response invalid = call("GET", "/api/v1/mcp/project", {{"X-Quorvane-Project-Token", std::string(64, 'c')}});
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(invalid.body, R"({"error":"invalid_project_token"})");

  // The hook family refuses a caller without the user's hook secret before its body is read;
  // with it, the body reaches the handler's reader.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Content-Type", "application/json"}},
           {{"Content-Type", "application/json"}, {"X-Quorvane-Hook-Token", kLocalToken}}}) {
    // The second header set sends the local API token, a value the state does hold, to show that
    // one family's token does not open another.
    Response refused = call("POST", "/hook/pre-tool-use", headers, "{}");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"missing_or_invalid_hook_token"})");
  }
  Response hook = call("POST", "/hook/pre-tool-use",
                       {{"Content-Type", "application/json"}, {"X-Quorvane-Hook-Token", kHookSecret}}, "{}");
  // The same "{}" that was refused above now gets as far as field checking, so the 422 proves that
  // the guard let it through.
  EXPECT_EQ(hook.status, 422);
  EXPECT_EQ(hook.body, std::string(extract::kJsonDataPrefix) + "missing field `session_id`");
}

// The path with a single `internal` is among the 404s above; only the doubled spelling is routed.
// A fresh state has no active project, hence the null.
TEST_F(AppTest, TheDoubledActiveProjectPathIsServed) {
  Response response = call("GET", "/api/v1/internal/internal/active-project", {{"X-Quorvane-Local-Token", kLocalToken}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"active_project_id":null})");
}

TEST_F(AppTest, LiteralSegmentsWinOverParameters) {
  // Tells which handler answered by its error message, which repeats the id it was given. It works
  // only for JSON error bodies, as `parse` throws on plain text; the summary route's refusal is
  // plain text and is therefore checked separately.
  auto handler_of = [&](std::string_view path) {
    Response response = call("GET", path, {{"X-Quorvane-Local-Token", kLocalToken}});
    return nlohmann::json::parse(response.body)["error"]["message"].get<std::string>();
  };
  EXPECT_EQ(handler_of("/api/v1/internal/changes/c1"), "change_event not found: c1");
  // "summary" is the summary route's own segment, never taken for a change id.
  Response summary = call("GET", "/api/v1/internal/changes/summary", {{"X-Quorvane-Local-Token", kLocalToken}});
  // Had the `:id` route taken this path, the answer would have been a JSON "not found" error
  // naming "summary". The complaint about the query string comes from the summary handler.
  EXPECT_EQ(summary.status, 400);
  EXPECT_EQ(summary.body, "Failed to deserialize query string: missing field `project_id`");
}

TEST_F(AppTest, BodiesOverTwoMebibytesAre413AfterTheGuard) {
  // Spaces are cheap filler that never forms valid JSON, so the status tells which check answered:
  // 400 means the body was read and parsed, 413 that its size stopped it.
  std::string at_limit(extract::kBodyLimit, ' ');
  std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"},
                                                            {"X-Quorvane-Hook-Token", kHookSecret}};
  // At the limit the body is read (and refused as blank JSON); one byte over it is not read.
  Response at = call("POST", "/hook/session-start", json, at_limit);
  EXPECT_EQ(at.status, 400);
  EXPECT_TRUE(at.body.starts_with(extract::kJsonSyntaxPrefix)) << at.body;
  Response over = call("POST", "/hook/session-start", json, at_limit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, extract::kBodyTooLarge);

  // The server flags a body it did not read; the answer is the same.
  Request flagged = make_request("POST", "/hook/session-start", json);
  // The body here is empty, so the 413 can only come from the flag and not from a length check.
  flagged.body_over_limit = true;
  EXPECT_EQ(app(flagged).status, 413);

  // A guarded route refuses the missing token first.
  EXPECT_EQ(call("POST", "/api/v1/internal/project", json, at_limit + " ").status, 401);
  EXPECT_EQ(call("POST", "/hook/session-start", {{"Content-Type", "application/json"}}, at_limit + " ").status, 401);
}

TEST_F(AppTest, OnlyTheBoundLoopbackHostIsServed) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {kHost, 200},
      {"localhost:" + std::to_string(kPort), 200},
      {"LocalHost:" + std::to_string(kPort), 200},
      {std::nullopt, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:1", 403},
      {"attacker.example:" + std::to_string(kPort), 403},
      {"127.0.0.1.attacker.example:" + std::to_string(kPort), 403},
      {"[::1]:" + std::to_string(kPort), 403},
      {"", 403},
  };
  for (const auto& [host, status] : cases) {
    for (std::string path : {"/api/v1/health", "/hook/pre-tool-use"}) {
      Request request = make_request("GET", path);
      request.headers.set("Host", host.value_or(""));
      // `nullopt` stands for no Host header at all, which differs from the empty value in the last
      // case, so the whole header set is dropped.
      if (!host) request.headers = Headers();
      Response response = app(request);
      if (status == 200) {
        // Only "not 403" can be asked for here, because with a good Host the second path answers
        // 405 to a GET. With a bad Host the same path gives 403, which shows that the Host check
        // comes before routing.
        EXPECT_NE(response.status, 403) << host.value_or("(none)") << path;
      } else {
        EXPECT_EQ(response.status, 403) << host.value_or("(none)") << path;
      }
    }
  }

  // Two Host headers are refused even when one is right.
  Request doubled = make_request("GET", "/api/v1/health", {{"Host", "attacker.example:1"}});
  // `make_request` put the right Host in first, so a check that read only the first value would
  // let this through.
  EXPECT_EQ(app(doubled).status, 403);
  // Preflights are checked as well.
  Request preflight = make_request("OPTIONS", "/api/v1/health", {{"Origin", "http://localhost:1420"},
                                                                 {"Access-Control-Request-Method", "GET"}});
  preflight.headers.set("Host", "attacker.example:" + std::to_string(kPort));
  // The CORS layer would answer a preflight with 200, so the 403 shows that the Host check stands
  // outside it.
  EXPECT_EQ(app(preflight).status, 403);
}

TEST_F(AppTest, ExtraFamiliesAreServedUnderTheSameLayers) {
  // Takes neither a token nor a body, so whatever the test sees beyond "page" was added by the
  // layers around the route.
  Handler page = [](const app::StateHandle&, Request&) { return Response::text(200, "page"); };
  // A family is its name, path prefix, guard and routes; a route is its method, pattern, handler
  // name for the logs, and handler. The empty prefix and guard here mean that paths are matched
  // whole and no token is needed.
  App with_pages =
      routes::build_router(test_state.state, {Family{"pages", "", {}, {{"GET", "/app/*path", "pages::file", page}}}});
  Request request = make_request("GET", "/app/index.html", {{"Origin", "http://quorvane.localhost"}});
  Response response = with_pages(request);
  EXPECT_EQ(response.body, "page");
  EXPECT_EQ(response.headers.get("access-control-allow-origin"), "http://quorvane.localhost");
  Request foreign = make_request("GET", "/app/index.html");
  foreign.headers.set("Host", "attacker.example:80");
  EXPECT_EQ(with_pages(foreign).status, 403);
  // A clash with the table is a programming error.
  EXPECT_THROW(routes::build_router(test_state.state, {Family{"x", "", {}, {{"GET", "/api/v1/health", "x", page}}}}),
               std::logic_error);
}

// The smallest body type `extract::json_body` can fill: `read` names the field to the reader it is
// given, and the reader reports an absent or repeated `name`.
struct Named {
  std::string name;
  template <typename R>
  void read(R& r) {
    r.required("name", name);
  }
};

// Follows the stages of reading a body: a wrong content type gives 415, broken JSON 400,
// well-formed JSON with the wrong fields 422, and only then does the handler go on to its 201.
TEST_F(AppTest, BodyRefusalsReachTheClientAsPlainText) {
  Handler create = [](const app::StateHandle&, Request& request) {
    auto body = extract::json_body<Named>(request);
    // On failure the reader's error is already a complete `Response`, so the handler passes it on
    // unchanged.
    if (!body) return std::move(body.error());
    return Response::json(201, nlohmann::json{{"name", body->name}});
  };
  App with_handler =
      routes::build_router(test_state.state, {Family{"t", "", {}, {{"POST", "/things", "t::create", create}}}});
  auto post = [&](std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Request request = make_request("POST", "/things", std::move(headers), std::move(body));
    return with_handler(request);
  };
  std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

  Response untyped = post({}, R"({"name":"a"})");
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(untyped.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post(json, "{").status, 400);
  // This is valid JSON syntax, hence 422 and not 400. Plain nlohmann parsing would quietly keep
  // one of the two values, so the reader has to notice the repeat itself.
  Response duplicate = post(json, R"({"name":"a","name":"b"})");
  EXPECT_EQ(duplicate.status, 422);
  EXPECT_EQ(duplicate.body, std::string(extract::kJsonDataPrefix) + "duplicate field `name`");
  EXPECT_EQ(post(json, R"({})").status, 422);
  EXPECT_EQ(post(json, R"({"name":"a"})").status, 201);
}

TEST_F(AppTest, NothingIsServedBeforeTheAddressIsKnown) {
  // A separate state is needed because `SetUp` has already given the fixture's state an address.
  // The Host sent is otherwise the right one, so the 403 is due to the unset address alone.
  quorvane::testing::TestState unbound;
  App early = routes::build_router(unbound.state);
  Request request = make_request("GET", "/api/v1/health");
  EXPECT_EQ(early(request).status, 403);
}

TEST_F(AppTest, PreflightsAreAnsweredByTheCorsLayerAlone) {
  for (auto origin : kAllowedOrigins) {
    Response response = call("OPTIONS", "/api/v1/internal/projects",
                             {{"Origin", std::string(origin)},
                              {"Access-Control-Request-Method", "GET"},
                              {"Access-Control-Request-Headers", "x-quorvane-local-token"}});
    // No token is sent, and this path is guarded, so a 200 shows that the preflight was answered
    // before the guard.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.get("access-control-allow-origin"), origin);
    EXPECT_EQ(response.headers.get("access-control-allow-methods"), "*");
    // A fixed list, not an echo: the request asked for one header and is told all six. The hook
    // token's header is not among them.
    EXPECT_EQ(response.headers.get("access-control-allow-headers"),
              "content-type,authorization,x-quorvane-local-token,x-quorvane-project-token,sentry-trace,baggage");
    EXPECT_FALSE(response.headers.get("access-control-allow-credentials").has_value());
  }
  Response other = call("OPTIONS", "/api/v1/internal/projects",
                        {{"Origin", "https://attacker.example"}, {"Access-Control-Request-Method", "GET"}});
  // A foreign origin is not refused by status. What it lacks is the allow-origin header, and the
  // browser acts on that.
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.get("access-control-allow-origin").has_value());
  // Neither preflight reached the request-logging layer.
  EXPECT_FALSE(logs.contains("started processing request"));
  EXPECT_FALSE(logs.contains("finished processing request"));

  // An OPTIONS without the preflight header is an ordinary request: no route serves it.
  EXPECT_EQ(call("OPTIONS", "/api/v1/health").status, 405);
}

TEST_F(AppTest, OrdinaryAnswersEchoOnlyAnAllowedOrigin) {
  Response allowed = call("GET", "/api/v1/health", {{"Origin", "https://quorvane.localhost"}});
  EXPECT_EQ(allowed.headers.get("access-control-allow-origin"), "https://quorvane.localhost");
  Response other = call("GET", "/api/v1/health", {{"Origin", "http://localhost:1421"}});
  EXPECT_EQ(other.status, 200);  // the server never refuses for the origin
  EXPECT_FALSE(other.headers.get("access-control-allow-origin").has_value());
  // Not-found answers pass the layer too.
  EXPECT_EQ(call("GET", "/nope", {{"Origin", "quorvane://localhost"}}).headers.get("access-control-allow-origin"),
            "quorvane://localhost");
  // The development server's origin is answered by a development build only.
  Response development = call("GET", "/api/v1/health", {{"Origin", std::string(kDevelopmentOrigin)}});
  // Expects the header exactly when the binary is a development build, so the test holds in both
  // kinds of build.
  EXPECT_EQ(development.headers.get("access-control-allow-origin").has_value(), kDevelopmentBuild);
}

// The kind of build is an argument of `origin_allowed`, so both columns are checked whichever way
// the tests were compiled.
TEST(OriginTest, TheDevelopmentOriginOnlyInADevelopmentBuild) {
  struct Case {
    std::string_view origin;
    bool development, release;
  };
  // The comparison is exact. Port 14200 catches a prefix match on 1420, and the upper-case
  // spelling catches one that ignores case.
  const Case cases[] = {
      {"http://localhost:1420", true, false},
      {"quorvane://localhost", true, true},
      {"http://quorvane.localhost", true, true},
      {"https://quorvane.localhost", true, true},
      {"http://localhost:14200", false, false},
      {"http://127.0.0.1:1420", false, false},
      {"HTTP://LOCALHOST:1420", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, true), c.development) << c.origin;
    EXPECT_EQ(origin_allowed(c.origin, false), c.release) << c.origin;
  }
}

TEST_F(AppTest, RequestsAreLoggedWithoutHeadersOrTokens) {
  Handler unavailable = [](const app::StateHandle&, Request&) { return Response::text(503, "later"); };
  // Replaces the application from `SetUp` with one that also has a failing route. The two calls
  // below then give one server error and one guard refusal, in that order, and the indexes into
  // the log records rely on it.
  app = routes::build_router(test_state.state, {Family{"t", "", {}, {{"GET", "/busy", "t::busy", unavailable}}}});
  call("GET", "/busy?limit=5", {{"X-Quorvane-Local-Token", kLocalToken}, {"Cookie", "c=secret"}});
  call("GET", "/api/v1/internal/projects", {{"X-Quorvane-Local-Token", "bad"}});

  auto started = logs.find("started processing request");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].level, logging::Level::Debug);
  EXPECT_EQ(started[0].target, "http");
  // The method, URI and version sit on the span around the request, not on the message itself. The
  // URI includes the query string.
  ASSERT_EQ(started[0].spans.size(), 1u);
  const auto& span = started[0].spans[0];
  EXPECT_EQ(span.name, "request");
  ASSERT_EQ(span.fields.size(), 3u);
  EXPECT_EQ(span.fields[0].name, "method");
  EXPECT_EQ(span.fields[0].value, "GET");
  EXPECT_EQ(span.fields[1].name, "uri");
  EXPECT_EQ(span.fields[1].value, "/busy?limit=5");
  EXPECT_EQ(span.fields[2].name, "version");
  EXPECT_EQ(span.fields[2].value, "HTTP/1.1");

  auto finished = logs.find("finished processing request");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].level, logging::Level::Debug);
  EXPECT_EQ(finished[0].field("status"), "503");
  EXPECT_TRUE(finished[0].has_field("latency"));
  // A guard's 401 is no failure; the 503 is.
  EXPECT_EQ(finished[1].field("status"), "401");
  auto failed = logs.find("response failed");
  // Two requests finished but only one failed: the 401 is logged as finished at debug level, and
  // the 503 adds a second line at error level.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_EQ(failed[0].field("classification"), "Status code: 503 Service Unavailable");
  EXPECT_TRUE(failed[0].has_field("latency"));

  // Searches every captured record, its fields and its spans' fields, not just the request lines.
  // The word "secret" is the cookie's value, so a new log message that happens to contain that
  // word would also fail this test.
  for (const auto& record : logs.records()) {
    std::string dump = record.message;
    for (const auto& field : record.fields) dump += field.value.dump();
    for (const auto& s : record.spans) {
      for (const auto& field : s.fields) dump += field.value.dump();
    }
    EXPECT_EQ(dump.find(kLocalToken), std::string::npos) << dump;
    EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
  }
}

// --- the router on its own, with routes of the test's making ---

Family test_family(std::string prefix, Guard guard, std::vector<Route> routes) {
  // An empty guard leaves the family open: the request goes straight to its handler.
  return Family{"test", std::move(prefix), std::move(guard), std::move(routes)};
}

// Answers with what the handler was given, so that a test can check the path after the prefix is
// cut, the whole path, and the parameters in their order.
Handler echo() {
  return [](const app::StateHandle&, Request& request) {
    // Starts as an empty array rather than null, so that a route without parameters answers `[]`,
    // which the literal-route check on "/ui/index" compares against.
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [name, value] : request.params) params.push_back({name, value});
    return Response::json(200, nlohmann::json{{"path", request.path}, {"full", request.full_path}, {"params", params}});
  };
}

TEST(RouterTest, NestedFamiliesSeeThePathBelowTheirPrefixAndDecodedParameters) {
  std::vector<std::string> guard_saw;
  // A guard lets a request through by returning `next(request)`; a guard that returned a response
  // of its own would keep it from the handler.
  Guard recording = [&](const app::StateHandle&, Request& request, const Next& next) {
    guard_saw.push_back(request.path);
    return next(request);
  };
  Router router({test_family("/api/v1/test", recording, {{"GET", "/items/:id/sub/:sub", "t::item", echo()}})});
  // The path is split before it is decoded. `a%2Fb` therefore stays one segment and becomes the id
  // "a/b"; decoded first, it would add a segment and the pattern would not match. `%C3%A9` becomes
  // "é", and `+` stays a plus sign.
  Request request = make_request("GET", "/api/v1/test/items/a%2Fb/sub/%C3%A9+x");
  Response response = router.dispatch(nullptr, request);
  ASSERT_EQ(response.status, 200);
  auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["path"], "/items/a%2Fb/sub/%C3%A9+x");
  EXPECT_EQ(body["full"], "/api/v1/test/items/a%2Fb/sub/%C3%A9+x");
  EXPECT_EQ(body["params"], nlohmann::json::parse(R"([["id","a/b"],["sub","é+x"]])"));
  // The guard ran once and saw the path below the prefix, still encoded, just as the handler did.
  EXPECT_EQ(guard_saw, std::vector<std::string>{"/items/a%2Fb/sub/%C3%A9+x"});

  Request bad = make_request("GET", "/api/v1/test/items/%FF/sub/x");
  // `%FF` decodes to a byte that cannot occur in UTF-8, so the request is refused with 400
  // although the route matches.
  EXPECT_EQ(router.dispatch(nullptr, bad).status, 400);
}

TEST(RouterTest, ATailParameterTakesTheRestOfThePath) {
  // The tail route is listed first on purpose: the more specific patterns still win, so precedence
  // does not depend on the order of the table.
  Router router({test_family("", {}, {{"GET", "/ui/*path", "t::files", echo()},
                                      {"GET", "/ui/index", "t::index", echo()},
                                      {"GET", "/ui/:page/edit", "t::edit", echo()}})});
  auto params_of = [&](std::string_view path) -> std::optional<nlohmann::json> {
    Request request = make_request("GET", path);
    Response response = router.dispatch(nullptr, request);
    if (response.status != 200) return std::nullopt;
    return nlohmann::json::parse(response.body)["params"];
  };
  // The tail keeps its inner slashes and is decoded: "assets/app%20one.js" arrives as "assets/app
  // one.js".
  EXPECT_EQ(params_of("/ui/assets/app%20one.js"), nlohmann::json::parse(R"([["path","assets/app one.js"]])"));
  EXPECT_EQ(params_of("/ui/x"), nlohmann::json::parse(R"([["path","x"]])"));
  EXPECT_EQ(params_of("/ui/index"), nlohmann::json::array());  // the literal route
  EXPECT_EQ(params_of("/ui/p/edit"), nlohmann::json::parse(R"([["page","p"]])"));
  // A tail needs at least one character, so neither "/ui/" nor "/ui" reaches the route.
  EXPECT_EQ(params_of("/ui/"), std::nullopt);
  EXPECT_EQ(params_of("/ui"), std::nullopt);
  // A tail is allowed only as the last segment, and the table is rejected when it is built.
  EXPECT_THROW(Router({test_family("", {}, {{"GET", "/a/*rest/b", "x", echo()}})}), std::logic_error);
}

TEST(RouterTest, RefusesAMalformedOrAmbiguousTable) {
  // The `Router` constructor does the checking, so a bad table fails at start-up and not at the
  // first request.
  auto build = [](std::vector<Route> routes) { Router router({test_family("", {}, std::move(routes))}); };
  EXPECT_THROW(build({{"GET", "/a", "x", echo()}, {"GET", "/a", "y", echo()}}), std::logic_error);
  // Both patterns cover the same paths under different parameter names. That is refused even
  // though the methods differ.
  EXPECT_THROW(build({{"GET", "/a/:id", "x", echo()}, {"PUT", "/a/:key", "y", echo()}}), std::logic_error);
  EXPECT_THROW(build({{"GET", "a", "x", echo()}}), std::logic_error);
  EXPECT_THROW(build({{"GET", "/a//b", "x", echo()}}), std::logic_error);
  EXPECT_THROW(build({{"GET", "/a/:", "x", echo()}}), std::logic_error);
  EXPECT_THROW(build({{"GET", "/a/", "x", echo()}}), std::logic_error);
  // The allowed counterparts: one pattern under two methods with the same parameter name, and a
  // literal beside a parameter.
  EXPECT_NO_THROW(build({{"GET", "/a/:id", "x", echo()}, {"PUT", "/a/:id", "y", echo()}, {"GET", "/a/b", "z", echo()}}));
}

TEST(RouterTest, AnEscapingExceptionIsAnInternalError) {
  LogCapture logs;
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void and would not fit `Handler`.
  Handler throwing = [](const app::StateHandle&, Request&) -> Response { throw std::runtime_error("boom"); };
  Router router({test_family("", {}, {{"GET", "/boom", "t::boom", throwing}})});
  Request request = make_request("GET", "/boom");
  Response response = router.dispatch(nullptr, request);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["code"], "INTERNAL_ERROR");
  ASSERT_EQ(logs.find("handler failed").size(), 1u);
  // The log names the handler by the string given in its route entry.
  EXPECT_EQ(logs.find("handler failed")[0].field("handler"), "t::boom");
}

// A write the disk has no room for: SQLite's own limit on the database's pages makes it report
// the database full, as a full disk makes it. The answer says so (507, "DISK_FULL", for the page
// to ask for disk space) and the failure is one log line, not a handler's line and a second
// classification line.
TEST_F(AppTest, AFullDiskIsAnswered507AndLoggedOnce) {
  {
    // The lock is held only for this block, so the connection is free again before the request
    // below writes to the same database.
    auto conn = test_state.state->db->lock();
    auto pages = conn->query_int64("PRAGMA page_count");
    ASSERT_TRUE(pages);
    // Caps the database at its present size, so a write that needs a new page fails. SQLite keeps
    // this limit per connection and not in the file, so it has to be set on the connection the
    // handler will write through.
    ASSERT_TRUE(conn->exec(fmt::format("PRAGMA max_page_count = {}", *pages)));
  }
  // The long goal forces new pages: at SQLite's default page size of 4096 bytes, 45000 characters
  // take about 11 of them. A short text might fit into room left in existing pages and succeed.
  const std::string body =
      nlohmann::json{{"name", "Full"}, {"goal_statement", std::string(45000, 'g')}}.dump();
  Response response = call("POST", "/api/v1/internal/project",
                           {{"X-Quorvane-Local-Token", kLocalToken}, {"Content-Type", "application/json"}}, body);
  EXPECT_EQ(response.status, 507) << response.body;
  auto answer = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_EQ(answer["error"]["code"], "DISK_FULL") << response.body;
  std::vector<logging::Record> errors;
  for (const auto& record : logs.records()) {
    if (record.level == logging::Level::Error) errors.push_back(record);
  }
  // Exactly one error record means that the "response failed" line which a 500 or 503 gets was not
  // written as well.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].field("error").find("insufficient storage: database error:"), std::string::npos)
      << errors[0].field("error");
}

TEST(RouterTest, ServerErrorsAreLoggedAsFailures) {
  LogCapture logs;
  Handler failing = [](const app::StateHandle&, Request&) { return Response::text(500, "x"); };
  // `make_app` adds the logging around a bare router, which `dispatch` alone does not have. The
  // vector's type is written out because `make_shared` cannot deduce it from braces.
  auto router = std::make_shared<const Router>(std::vector<Family>{test_family("", {}, {{"GET", "/f", "t::f", failing}})});
  quorvane::testing::TestState test_state;
  test_state.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kPort});
  App app = make_app(test_state.state, router);
  Request request = make_request("GET", "/f");
  EXPECT_EQ(app(request).status, 500);
  auto failed = logs.find("response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_EQ(failed[0].target, "http");
  EXPECT_EQ(failed[0].field("classification"), "Status code: 500 Internal Server Error");
  // The failure line carries the request's span, so it can be traced back to a method and URI.
  ASSERT_EQ(failed[0].spans.size(), 1u);
  EXPECT_EQ(failed[0].spans[0].name, "request");
}

}  // namespace
}  // namespace quorvane::api::router
