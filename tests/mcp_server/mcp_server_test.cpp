// An MCP client session against the real quorvane-mcp-server executable: JSON-RPC over HTTP,
// with a discovery manifest in a temporary home and a stand-in (or the real) application API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/server.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/project_import.h"
#include "manifest/manifest.h"
#include "mcp_server/breaker.h"
#include "mcp_server/protocol.h"
#include "mcp_server/tools.h"
#include "shell/headless.h"
#include "shell/process.h"
#include "sidecar/http_client.h"
#include "supervisor/manager.h"
#include "supervisor/supervision.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/free_port.h"
#include "support/test_state.h"

namespace quorvane::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sidecar::http_client::HttpResponse;

// Three distinct tokens of 64 characters. P and Q are in the fixture's manifest; R is not, so it
// stays unknown until a test adds it.
const std::string kTokenP(64, 'p');
const std::string kTokenQ(64, 'q');
const std::string kTokenR(64, 'r');

using quorvane::testing::free_port;

// The quorvane-mcp-server process.
class ServerProcess {
 public:
  // The event callback keeps `this`, so the object must stay in place until the child has ended. A
  // failed spawn is recorded as a test failure and leaves child_ null, which the destructor allows
  // for but wait_exit() and child() do not.
  ServerProcess(uint16_t mcp_port, uint16_t health_port, std::vector<std::pair<std::string, std::string>> extra = {}) {
    shell::SpawnRequest request;
    request.program = quorvane::testing::mcp_server_binary().string();
    request.env = {{"QUORVANE_MCP_HTTP_PORT", std::to_string(mcp_port)},
                   {"QUORVANE_SIDECAR_HEALTH_PORT", std::to_string(health_port)},
                   {"QUORVANE_DIE_WITH_PARENT", "1"},
                   {"QUORVANE_PARENT_PID", std::to_string(::getpid())},
                   {"QUORVANE_PROJECT_TOKEN", ""}};
    for (auto& entry : extra) request.env.push_back(std::move(entry));
    auto child = shell::spawn_process(request, [this](const shell::ProcessEvent& event) {
      // Events arrive while the test thread may be reading the collected lines or the exit code,
      // so both sides take mutex_.
      std::lock_guard lock(mutex_);
      if (event.kind == shell::ProcessEvent::Kind::Stderr) stderr_.push_back(event.line);
      if (event.kind == shell::ProcessEvent::Kind::Terminated) exit_code_ = event.exit_code;
    });
    EXPECT_TRUE(child) << child.error();
    if (child) child_ = std::move(*child);
  }
  // Kills instead of asking, then waits up to 5 s, because the event callback still writes into
  // this object's members while the child is ending.
  ~ServerProcess() {
    if (child_) {
      (void)child_->send_signal(SIGKILL);
      child_->wait_for(5s);
    }
  }

  // Gives nullopt when the child is still running at the limit, so comparing the result with an
  // expected status also fails for a server that never ended. The lock is taken only after the
  // wait: the callback needs the same mutex to record the exit code.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!child_->wait_for(limit)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // Returns a copy made under the lock, so a caller can loop over it while more lines come in.
  std::vector<std::string> stderr_lines() const {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  shell::Child& child() { return *child_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> stderr_;
  std::optional<int> exit_code_;
  // Declared last and therefore destroyed first, while the mutex and the buffers its callback uses
  // still exist.
  std::unique_ptr<shell::Child> child_;
};

// GET /health on the loopback port.
sidecar::http_client::HttpRequest health_request(auto port) {
  sidecar::http_client::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  return request;
}

// Returns as soon as the server answers; the long limit is for a sanitized server started on a
// machine busy with other test processes, where 10 s was once not enough.
bool wait_healthy(uint16_t health_port) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    // While the server is starting, the connection is refused and the answer is empty; that counts
    // as not healthy yet and is tried again 20 ms later.
    auto answer = sidecar::http_client::send(health_request(health_port));
    if (answer && answer->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What the stand-in application saw of one request.
struct Seen {
  // A header that was not sent is stored as an empty string, so here a missing header and an empty
  // one look the same.
  std::string method, path, query, token, actor, body, agent;
};

// The application's agent routes as far as these tests need them: the project-token check,
// the architecture per project, a decisions list answering 501 as a route not built yet does,
// and routes that echo what came.
class FakeApplication {
 public:
  // The port is read before the listener is moved into the server. Requests can arrive as soon as
  // the server has started; the members exist by then, because default initialisers run before the
  // constructor's body.
  FakeApplication() {
    auto listener = api::server::bind_loopback();
    port = listener->port;
    server = std::move(*api::server::Server::start(std::move(*listener), [this](api::Request& request) { return serve(request); }));
  }

  // Adding a token a second time replaces its project. This may be called while the server is
  // running, as the test with the changed manifest does.
  void add_project(const std::string& token, const std::string& id, const std::string& architecture) {
    std::lock_guard lock(mutex_);
    projects_[token] = {id, architecture};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // While slow, the architecture route answers only after `delay` (or at release()).
  void set_slow(std::chrono::milliseconds delay) {
    std::lock_guard lock(slow_mutex_);
    slow_ = delay;
  }
  // Frozen, it answers no request at all (as a process stopped by SIGSTOP) until release().
  void freeze() {
    std::lock_guard lock(slow_mutex_);
    frozen_ = true;
  }
  // Ends both kinds of waiting at once: a handler held by freeze() and one waiting out a delay
  // sleep on the same condition variable. The flags change under the lock, and the notification
  // follows after it is let go, so woken handlers can take it straight away.
  void release() {
    {
      std::lock_guard lock(slow_mutex_);
      slow_.reset();
      frozen_ = false;
    }
    slow_cv_.notify_all();
  }
  // Releases before stopping, so that no handler is left sleeping on slow_cv_ while the server and
  // these members go away.
  ~FakeApplication() {
    release();
    server->stop();
  }

  uint16_t port = 0;
  std::unique_ptr<api::server::Server> server;

 private:
  // A request passes through in a fixed order: held while frozen, delayed if it is for the
  // architecture, recorded, checked for its token, and then routed. Since recording comes after
  // the waits, a request held by freeze() does not show up in seen() until it is released.
  api::Response serve(api::Request& request) {
    {
      std::unique_lock lock(slow_mutex_);
      // The predicate makes a spurious wake-up go back to sleep, and lets a request through at
      // once when nothing is frozen.
      slow_cv_.wait(lock, [this] { return !frozen_; });
    }
    if (request.full_path == "/api/v1/mcp/architecture") {
      std::unique_lock lock(slow_mutex_);
      // Ends at the delay or when release() clears slow_, whichever comes first.
      if (slow_) slow_cv_.wait_for(lock, *slow_, [this] { return !slow_; });
    }
    std::string token(request.headers.get("x-quorvane-project-token").value_or(""));
    // Held to the end of the function: it covers the record just below and also the reference into
    // projects_ from which the answers are built.
    std::lock_guard lock(mutex_);
    // Recorded before the token is checked, so an empty seen() proves that nothing arrived at all,
    // not just that nothing was accepted.
    seen_.push_back({request.method, request.full_path, request.query, token,
                     std::string(request.headers.get("x-quorvane-actor").value_or("")), request.body,
                     std::string(request.headers.get("x-quorvane-agent").value_or(""))});
    auto project = projects_.find(token);
    if (project == projects_.end()) return api::Response::json(401, json{{"error", "invalid_project_token"}});
    const auto& [id, architecture] = project->second;
    if (request.full_path == "/api/v1/mcp/architecture") {
      return api::Response::json(200, json{{"content", architecture}, {"updated_at", nullptr}});
    }
    // The 501 is what the tool layer turns into its "not available yet" text.
    if (request.full_path == "/api/v1/mcp/project/decisions") {
      return api::Response::json(501, json{{"error", {{"code", "NOT_IMPLEMENTED"}, {"message", "not implemented"}}}});
    }
    // The project's id is put into the message so that a test can see that the application's own
    // words reach the agent, and for the right project.
    if (request.full_path == "/api/v1/mcp/project/active-ticket") {
      return api::Response::json(404, json{{"error", {{"code", "NOT_FOUND"}, {"message", "no active ticket for " + id}}}});
    }
    // Whatever the path, a request that gets this far receives the same 201. Tests learn what was
    // sent from seen(), not from this answer.
    return api::Response::json(201, json{{"echo", true}});
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> projects_;
  std::vector<Seen> seen_;
  // A lock of its own for the waiting, so that seen() and add_project() can still take mutex_
  // while handlers are being held.
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  std::optional<std::chrono::milliseconds> slow_;
  bool frozen_ = false;
};

// The pairs are {project id, token}, the reverse of add_project(), which takes the token first.
// Both are strings, so the compiler will not notice a swap.
manifest::Manifest manifest_for(uint16_t app_port, const std::vector<std::pair<std::string, std::string>>& projects) {
  manifest::Manifest out = manifest::first_manifest(app_port);
  for (const auto& [id, token] : projects) out.projects.push_back({id, token, std::nullopt, std::nullopt});
  return out;
}

// A body past kInlineBodyBytes is not parsed on a network thread, where every connection of that
// thread would wait for the parse: it is handed to a worker untouched (a malformed one is not
// even found malformed there), and the worker's run answers it as any other request.
TEST(McpNetworkThread, ALargeBodyIsHandedToAWorkerBeforeItIsParsed) {
  testing::IsolatedHome home;
  // The application port is just a free number: the caller below is a lambda, so no request goes
  // there.
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(free_port(), {{"project-p", kTokenP}})));
  auto cache = std::make_shared<ManifestCache>(home.home / ".quorvane/manifest.json");
  std::atomic<int> calls{0};
  const AppCaller caller = [&](const AppCall&, const CallContext&) -> Result<HttpResponse> {
    ++calls;
    return HttpResponse{200, R"({"content":"x"})"};
  };
  constexpr uint16_t kPort = 4321;
  // The app is called directly as a function, with no socket and no threads, which lets each case
  // set on_network_thread itself and read the response object.
  api::App app = mcp_app(kPort, cache, caller);
  auto ping_with = [](std::size_t padding) {
    return json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}, {"params", {{"pad", std::string(padding, 'x')}}}}.dump();
  };
  const std::string small = ping_with(100);
  // The padding alone is twice the limit, so the body stays over it even after a character is cut
  // off below.
  const std::string large = ping_with(2 * kInlineBodyBytes);
  // Dropping the last character removes the closing brace. The text is then invalid JSON, but only
  // a parser that reads to the end can tell.
  const std::string large_malformed = large.substr(0, large.size() - 1);
  struct Case {
    const char* name;
    // A reference to one of the three strings above, which outlive the table; the large bodies are
    // copied only into the request.
    const std::string& body;
    bool on_network_thread;
    bool to_worker;
    int status;
  };
  // The same large body appears on both kinds of thread: on a network thread it is handed over, on
  // a worker it is answered. For rows that hand over, the status 0 is a filler that is never
  // compared.
  const Case cases[] = {
      {"small body, network thread", small, true, false, 200},
      {"large body, network thread", large, true, true, 0},
      {"large body, worker", large, false, false, 200},
      {"large malformed body, network thread", large_malformed, true, true, 0},
      {"large malformed body, worker", large_malformed, false, false, 400},
  };
  for (const auto& c : cases) {
    api::Request request;
    request.method = "POST";
    request.full_path = request.path = "/mcp";
    // The Host header has to name kPort, because a request for a foreign host is refused before
    // its message is looked at.
    request.headers.add("Host", fmt::format("127.0.0.1:{}", kPort));
    request.headers.add("Authorization", "Bearer " + kTokenP);
    request.body = c.body;
    request.on_network_thread = c.on_network_thread;
    api::Response response = app(request);
    EXPECT_EQ(response.retry_on_worker, c.to_worker) << c.name;
    // A response that asks for a worker carries no answer, so there is nothing more to compare.
    if (c.to_worker) continue;
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value and a failed
    // comparison instead of ending the test.
    json answer = json::parse(response.body, nullptr, false);
    if (c.status == 200) EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}})) << c.name;
    else EXPECT_EQ(answer["error"]["code"], -32700) << c.name;
  }
  // Neither a ping nor a malformed body is a tool call, so the application's caller must not have
  // been used in any case.
  EXPECT_EQ(calls.load(), 0);
}

// Runs a real server process against FakeApplication, with a fresh pair for each test. Member
// order matters: the temporary home exists before anything is written to it, and server, declared
// last, is destroyed first, so the process is gone before the application stops and the home is
// removed.
class McpServerTest : public ::testing::Test {
 protected:
  // The application already listens when this runs, so its port can go into the manifest, and the
  // manifest is written before the server starts. A server that does not become healthy ends the
  // test here, with its standard error in the message.
  void SetUp() override {
    app.add_project(kTokenP, "project-p", "P: a hexagonal core with adapters");
    app.add_project(kTokenQ, "project-q", "Q: one big ball of mud");
    write_manifest({{"project-p", kTokenP}, {"project-q", kTokenQ}}, app.port);
    server = std::make_unique<ServerProcess>(mcp_port, health_port);
    ASSERT_TRUE(wait_healthy(health_port)) << "the server said: " << fmt::format("{}", fmt::join(server->stderr_lines(), "\n"));
  }

  // Writes the complete project list, not an addition: a project missing from the argument is no
  // longer in the manifest afterwards.
  void write_manifest(const std::vector<std::pair<std::string, std::string>>& projects, uint16_t app_port) {
    ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(app_port, projects)));
  }

  // A token of nullopt sends no Authorization header, while an empty string sends "Bearer " with
  // nothing after it; the refusal tests need both. When the request itself fails, the failure is
  // recorded and a default response is returned, so that callers need no check of their own.
  HttpResponse post(const std::string& body, std::optional<std::string> token,
                    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& path = "/mcp",
                    const std::string& method = "POST", std::chrono::milliseconds timeout = 10s) {
    sidecar::http_client::HttpRequest request;
    request.method = method;
    request.url = fmt::format("http://127.0.0.1:{}{}", mcp_port, path);
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    for (auto& header : headers) request.headers.push_back(std::move(header));
    request.timeout = timeout;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(HttpResponse{});
  }

  // Expects HTTP 200 even when the answer is a JSON-RPC error, since an unknown method or a bad
  // argument is reported inside the body. The whole message is returned, so the caller chooses
  // between `result` and `error`.
  json rpc(const std::string& token, const std::string& method, json params = json::object(), int id = 1) {
    HttpResponse answer = post(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump(), token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    json parsed = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(parsed["id"], id);
    return parsed;
  }

  // Returns the whole message as well: a tool that failed has a `result` with `isError` true,
  // while a call refused for its arguments has an `error` and no `result`.
  json call_tool(const std::string& token, const std::string& tool, json arguments = json::object()) {
    return rpc(token, "tools/call", {{"name", tool}, {"arguments", arguments}});
  }

  testing::IsolatedHome home;
  FakeApplication app;
  uint16_t mcp_port = free_port();
  uint16_t health_port = free_port();
  std::unique_ptr<ServerProcess> server;
};

TEST_F(McpServerTest, ASessionInitialisesAndListsExactlyTheEightTools) {
  json init = rpc(kTokenP, "initialize",
                  {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                   {"clientInfo", {{"name", "test-client"}, {"version", "0"}}}});
  // The version asked for is one the server speaks, so it comes back unchanged; an unknown one is
  // answered with 2025-06-18 instead of being refused.
  ASSERT_TRUE(init.contains("result")) << init;
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorvane-mcp-server");
  EXPECT_TRUE(init["result"]["capabilities"]["tools"].is_object());
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(rpc(kTokenP, "initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"], "2025-06-18");

  // A notification has no id and so gets no JSON-RPC answer: the status is 202 and the body is
  // empty.
  HttpResponse initialized = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kTokenP);
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");
  EXPECT_EQ(rpc(kTokenP, "ping")["result"], json::object());

  json list = rpc(kTokenP, "tools/list");
  std::set<std::string> names;
  for (const auto& tool : list["result"]["tools"]) {
    names.insert(tool["name"].get<std::string>());
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object()) << tool["name"];
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
  }
  // The count is checked beside the set of names because a set would hide a tool that is listed
  // twice.
  EXPECT_EQ(list["result"]["tools"].size(), 8u);
  EXPECT_EQ(names, (std::set<std::string>{"quorvane_get_project_context", "quorvane_list_decisions",
                                          "quorvane_get_architecture", "quorvane_declare_intent",
                                          "quorvane_check_constraint", "quorvane_log_decision",
                                          "quorvane_get_active_ticket", "quorvane_run_drift_check"}));

  // An unknown method gets -32601, the JSON-RPC code for "method not found", still under HTTP 200
  // as rpc() expects.
  json unknown = rpc(kTokenP, "resources/list");
  EXPECT_EQ(unknown["error"]["code"], -32601);

  // Every log line on standard error is a JSON object with the three members the
  // application reads.
  const auto lines = server->stderr_lines();
  // Without this, an empty log would let the loop below pass without having checked anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    json entry = json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    EXPECT_TRUE(entry["message"].is_string() && entry["target"].is_string()) << line;
    const std::set<std::string> levels = {"error", "warn", "info", "debug", "trace"};
    EXPECT_TRUE(entry["level"].is_string() && levels.contains(entry["level"].get<std::string>())) << line;
    // Searching for P's token is enough, because it is the one that every request of this test
    // carried.
    EXPECT_EQ(line.find(kTokenP), std::string::npos) << "no token in the log";
  }
}

TEST_F(McpServerTest, EachTokenReachesOnlyItsOwnProjectsArchitecture) {
  // No argument names a project; the bearer token alone decides whose architecture comes back.
  json p = call_tool(kTokenP, "quorvane_get_architecture");
  ASSERT_EQ(p["result"]["isError"], false) << p;
  json p_body = json::parse(p["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(p_body["content"], "P: a hexagonal core with adapters");

  json q = call_tool(kTokenQ, "quorvane_get_architecture");
  const std::string q_text = q["result"]["content"][0]["text"];
  EXPECT_EQ(json::parse(q_text)["content"], "Q: one big ball of mud");
  // The word occurs only in P's text, so finding it here would mean that P's architecture had
  // leaked into Q's answer.
  EXPECT_EQ(q_text.find("hexagonal"), std::string::npos);

  const auto seen = app.seen();
  // Exactly two requests: each tool call makes one, and the server sends none of its own, not even
  // at the start.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, kTokenP);
  EXPECT_EQ(seen[1].token, kTokenQ);
  // The token arrives at the application in its own header, so the application can check it again
  // for itself.
  EXPECT_EQ(seen[0].path, "/api/v1/mcp/architecture");
}

TEST_F(McpServerTest, RequestsWithoutAKnownTokenOrFromAnotherHostAreRefused) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"no token", std::nullopt, {}, 401},
      {"unknown token", std::string(64, 'x'), {}, 401},
      {"empty bearer", std::string(""), {}, 401},
      {"other scheme", std::nullopt, {{"Authorization", "Basic " + kTokenP}}, 401},
      {"foreign host", kTokenP, {{"Host", "evil.example"}}, 403},
      {"localhost", kTokenP, {{"Host", fmt::format("localhost:{}", mcp_port)}}, 200},
      {"scheme in capitals", std::nullopt, {{"Authorization", "BEARER " + kTokenP}}, 200},
  };
  for (const auto& c : cases) {
    HttpResponse answer = post(ping, c.token, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
  }
  // This holds for the two admitted pings as well, since the server answers a ping itself.
  EXPECT_TRUE(app.seen().empty()) << "nothing refused reached the application";
}

// "Servers MUST validate the Origin header on all incoming connections to prevent DNS rebinding
// attacks. If the Origin header is present and invalid, servers MUST respond with HTTP 403
// Forbidden." (MCP Streamable HTTP transport, security warning.) Clients outside a browser send
// no Origin; a page of this server's own loopback origin is the only other one admitted.
TEST_F(McpServerTest, AnOriginOtherThanTheServersOwnLoopbackOriginIsRefused) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"no origin", std::nullopt, 200},
      {"127.0.0.1 on this port", fmt::format("http://127.0.0.1:{}", mcp_port), 200},
      {"localhost on this port", fmt::format("http://localhost:{}", mcp_port), 200},
      {"localhost in capitals", fmt::format("http://LOCALHOST:{}", mcp_port), 200},
      {"a foreign site", "https://evil.example", 403},
      {"a rebinding name on this port", fmt::format("http://evil.example:{}", mcp_port), 403},
      {"loopback on another port", fmt::format("http://127.0.0.1:{}", mcp_port + 1), 403},
      {"loopback without a port", "http://127.0.0.1", 403},
      {"https loopback", fmt::format("https://127.0.0.1:{}", mcp_port), 403},
      {"an opaque origin", "null", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // For the first case the header is left out altogether, not sent empty.
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    HttpResponse answer = post(ping, kTokenP, headers);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 403) {
      json body = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(body["error"]["message"], "Forbidden: Origin not allowed") << c.name;
    }
  }
  // Refused before the token is even looked at: no token, a foreign origin, still 403.
  EXPECT_EQ(post(ping, std::nullopt, {{"Origin", "https://evil.example"}}).status, 403);

  // A tool call with a refused origin never reaches the application.
  const std::string call = json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                {"params", {{"name", "quorvane_get_architecture"}}}}.dump();
  // The token is valid here, so the origin alone stops the call.
  EXPECT_EQ(post(call, kTokenP, {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_TRUE(app.seen().empty());
}

// The agent an MCP entry names goes on to the application with each tool's call.
TEST_F(McpServerTest, TheCallingAgentIsPassedOnToTheApplication) {
  const std::string call = json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                {"params", {{"name", "quorvane_declare_intent"}, {"arguments", {{"description", "x"}}}}}}
                               .dump();
  // Sent twice, with and without the agent header. The second call shows that the first one's
  // agent is not remembered for the token.
  ASSERT_EQ(post(call, kTokenP, {{"X-Quorvane-Agent", "codex"}}).status, 200);
  ASSERT_EQ(post(call, kTokenP).status, 200);
  const auto seen = app.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/mcp/sessions/declare-intent");
  EXPECT_EQ(seen[0].agent, "codex");
  // Without the header nothing is made up for the application: Seen records an empty string.
  EXPECT_EQ(seen[1].agent, "");
}

TEST_F(McpServerTest, MalformedTransportRequestsGetClearAnswers) {
  // rpc_code stays empty for refusals at the HTTP level, whose bodies are not examined. The
  // version defaults to 2025-06-18, and a case names another only where the version matters.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::optional<int> rpc_code;
    std::string version = "2025-06-18";
  };
  // The two batch rows fail for different reasons. A batch is refused under 2025-06-18 whatever it
  // holds; the empty one is sent under 2025-03-26, which does have batches, so there it is the
  // emptiness that is refused.
  const Case cases[] = {
      {"not JSON", "POST", "/mcp", "{nope", 400, -32700},
      // 2025-06-18 took batches out of the protocol.
      {"batch", "POST", "/mcp", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, -32600},
      {"empty batch", "POST", "/mcp", "[]", 400, -32600, "2025-03-26"},
      {"no jsonrpc member", "POST", "/mcp", R"({"id":1,"method":"ping"})", 400, -32600},
      {"GET stream", "GET", "/mcp", "", 405, std::nullopt},
      {"other path", "POST", "/rpc", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse answer = post(c.body, kTokenP, {{"MCP-Protocol-Version", c.version}}, c.path, c.method);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.rpc_code) {
      // -32700 is the JSON-RPC code for text that does not parse, -32600 the one for JSON that is
      // not a valid request.
      EXPECT_EQ(json::parse(answer.body)["error"]["code"], *c.rpc_code) << c.name;
    }
  }
  // A well-formed ping is refused purely for the version in its header.
  HttpResponse old_version = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kTokenP, {{"MCP-Protocol-Version", "1999-01-01"}});
  EXPECT_EQ(old_version.status, 400);
}

TEST_F(McpServerTest, InitializeNegotiatesFromItsBodyWhateverVersionHeaderItCarries) {
  struct Case {
    std::string requested, header, answered;
  };
  // What is answered depends on the version in the body: one that the server speaks is returned,
  // any other gets its newest. So 2024-11-05 comes back as it is, while 2025-11-25 and 1999-01-01
  // both become 2025-06-18. An empty header column means that no header is sent.
  const Case cases[] = {
      {"2025-11-25", "2025-11-25", "2025-06-18"},  // newer than this server: its newest
      {"2025-03-26", "2025-03-26", "2025-03-26"},
      {"2024-11-05", "", "2024-11-05"},
      {"1999-01-01", "1999-01-01", "2025-06-18"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("MCP-Protocol-Version", c.header);
    HttpResponse answer = post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                    {"params", {{"protocolVersion", c.requested}, {"capabilities", json::object()},
                                                {"clientInfo", {{"name", "c"}, {"version", "1"}}}}}}.dump(),
                               kTokenP, headers);
    // The rows with 2025-11-25 and 1999-01-01 carry a version header that a ping would be refused
    // for; for initialize it must not lead to a 400, or client and server could not settle on a
    // version.
    ASSERT_EQ(answer.status, 200) << c.requested << ": " << answer.body;
    EXPECT_EQ(json::parse(answer.body)["result"]["protocolVersion"], c.answered) << c.requested;
  }
  // After initialize the header names the version, and one this server does not speak is refused.
  HttpResponse later = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kTokenP, {{"MCP-Protocol-Version", "2025-11-25"}});
  EXPECT_EQ(later.status, 400);
  EXPECT_EQ(json::parse(later.body)["error"]["message"], "Unsupported protocol version: 2025-11-25");
}

TEST_F(McpServerTest, BatchesAreAnsweredUnderTheVersionsThatHaveThem) {
  // With the version header of 2025-03-26, and without one (which is taken to speak it).
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"MCP-Protocol-Version", "2025-03-26"}}, {}}) {
    // Five messages that need four answers: the notification gets none, and the initialize is
    // refused alone without spoiling the others. The answers come in the order of the requests,
    // which the indexes below rely on.
    HttpResponse answer = post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                                   {"jsonrpc":"2.0","method":"notifications/initialized"},
                                   {"jsonrpc":"2.0","id":"two","method":"tools/list"},
                                   {"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},
                                   {"jsonrpc":"2.0","id":4,"method":"tools/call",
                                    "params":{"name":"quorvane_get_architecture"}}])",
                               kTokenP, headers);
    ASSERT_EQ(answer.status, 200) << answer.body;
    json answers = json::parse(answer.body);
    ASSERT_TRUE(answers.is_array()) << answers;
    ASSERT_EQ(answers.size(), 4u) << answers;
    EXPECT_EQ(answers[0], (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
    // An id may be a string and has to come back as one, not turned into a number.
    EXPECT_EQ(answers[1]["id"], "two");
    EXPECT_EQ(answers[1]["result"]["tools"].size(), 8u);
    EXPECT_EQ(answers[2]["id"], 3);
    EXPECT_EQ(answers[2]["error"]["message"], "initialize must not be part of a batch");
    EXPECT_EQ(answers[3]["id"], 4);
    // Comparing the dumped text works because nlohmann::json keeps object members sorted by key,
    // so `content` comes before `updated_at` on both sides.
    EXPECT_EQ(answers[3]["result"]["content"][0]["text"],
              json({{"content", "P: a hexagonal core with adapters"}, {"updated_at", nullptr}}).dump());
  }
  // A batch of nothing but notifications has no answers to give, and the result is the same as for
  // a single one: 202 and no body, not an empty array.
  HttpResponse notifications = post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},
                                        {"jsonrpc":"2.0","method":"notifications/cancelled","params":{}}])",
                                    kTokenP, {{"MCP-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(notifications.status, 202);
  EXPECT_EQ(notifications.body, "");
}

TEST_F(McpServerTest, StructuredResultsComeOnlyToClientsOfVersionsThatReadThem) {
  // Sets the version header itself, because the listing depends on it.
  auto list = [&](const std::string& version) {
    return json::parse(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", kTokenP,
                            {{"MCP-Protocol-Version", version}}).body)["result"]["tools"];
  };
  for (const auto& tool : list("2025-06-18")) {
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    EXPECT_FALSE(tool["title"].get<std::string>().empty());
  }
  // Under the older version the annotations stay and only the output schema is left out.
  for (const auto& tool : list("2025-03-26")) {
    EXPECT_FALSE(tool.contains("outputSchema")) << tool["name"];
    EXPECT_TRUE(tool["annotations"]["readOnlyHint"].is_boolean()) << tool["name"];
  }

  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quorvane_get_architecture"}})";
  json current = json::parse(post(call, kTokenP, {{"MCP-Protocol-Version", "2025-06-18"}}).body)["result"];
  EXPECT_EQ(current["isError"], false);
  EXPECT_EQ(current["structuredContent"], (json{{"content", "P: a hexagonal core with adapters"}, {"updated_at", nullptr}}));
  // The same record as text, for clients that read only that.
  EXPECT_EQ(json::parse(current["content"][0]["text"].get<std::string>()), current["structuredContent"]);
  json older = json::parse(post(call, kTokenP, {{"MCP-Protocol-Version", "2025-03-26"}}).body)["result"];
  EXPECT_FALSE(older.contains("structuredContent"));
  // The text content is the same for both versions; the newer one merely gets the structured copy
  // in addition.
  EXPECT_EQ(older["content"], current["content"]);
  // A tool error carries no structured result.
  json failed = json::parse(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quorvane_get_active_ticket"}})",
                                 kTokenP, {{"MCP-Protocol-Version", "2025-06-18"}}).body)["result"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_FALSE(failed.contains("structuredContent"));
}

TEST_F(McpServerTest, ARouteNotBuiltYetIsAToolErrorThatSaysSo) {
  // FakeApplication answers 501 here. The call is still a normal JSON-RPC result with `isError`
  // set, so the agent gets to read why, and the text names the route concerned.
  json decisions = call_tool(kTokenP, "quorvane_list_decisions", {{"limit", 5}});
  ASSERT_TRUE(decisions.contains("result")) << decisions;
  EXPECT_EQ(decisions["result"]["isError"], true);
  const std::string text = decisions["result"]["content"][0]["text"];
  EXPECT_NE(text.find("not available yet"), std::string::npos) << text;
  EXPECT_NE(text.find("/api/v1/mcp/project/decisions"), std::string::npos) << text;
  // The tool's argument becomes the query string of the GET request.
  EXPECT_EQ(app.seen().back().query, "limit=5");

  json ticket = call_tool(kTokenQ, "quorvane_get_active_ticket");
  EXPECT_EQ(ticket["result"]["isError"], true);
  // A 404 is passed on with both its status and the application's message, unlike the 501 above,
  // which gets words of its own.
  EXPECT_NE(ticket["result"]["content"][0]["text"].get<std::string>().find("404"), std::string::npos);
  EXPECT_NE(ticket["result"]["content"][0]["text"].get<std::string>().find("no active ticket for project-q"),
            std::string::npos);
}

TEST_F(McpServerTest, ArgumentsNeverChooseTheProjectOrTheRoute) {
  // The token is Q's while the arguments ask for P. The call is not refused, but the body that
  // reaches the application must name project-q.
  json logged = call_tool(kTokenQ, "quorvane_log_decision",
                          {{"decision", "Use SQLite"}, {"rationale", "local first"}, {"project_id", "project-p"}});
  ASSERT_EQ(logged["result"]["isError"], false) << logged;
  // The last entry is the right one because calls run one after another, and each request was
  // recorded before its call returned.
  Seen decision = app.seen().back();
  EXPECT_EQ(decision.path, "/api/v1/mcp/decision");
  EXPECT_EQ(decision.actor, "agent");
  json body = json::parse(decision.body);
  EXPECT_EQ(body["project_id"], "project-q");
  EXPECT_EQ(body["made_by"], "agent");
  EXPECT_EQ(body["decision"], "Use SQLite");

  // The session id is shaped like a path with a query. If it were pasted into the URL it would
  // change the route, so it must arrive untouched in the JSON body, with the path as usual and the
  // query empty.
  json intent = call_tool(kTokenP, "quorvane_declare_intent",
                          {{"session_id", "../../internal/agents/codex/install?x=1"}, {"description", "add login"}});
  ASSERT_TRUE(intent.contains("result")) << intent;
  Seen declared = app.seen().back();
  EXPECT_EQ(declared.path, "/api/v1/mcp/sessions/declare-intent");
  EXPECT_EQ(declared.query, "");
  EXPECT_EQ(json::parse(declared.body)["session_id"], "../../internal/agents/codex/install?x=1");

  // The tool was called without arguments, so the single member of the body can only come from the
  // token's project.
  json drift = call_tool(kTokenP, "quorvane_run_drift_check");
  EXPECT_EQ(json::parse(app.seen().back().body), (json{{"project_id", "project-p"}}));
  EXPECT_EQ(drift["result"]["isError"], false);

  struct Bad {
    std::string tool;
    json arguments;
  };
  // One reason for refusal per row: a required argument missing, a value of the wrong type, a
  // number above the allowed range, an empty object where `scope` is needed, and a tool that does
  // not exist.
  const Bad bad[] = {
      {"quorvane_declare_intent", {{"session_id", "no description"}}},
      {"quorvane_list_decisions", {{"limit", "ten"}}},
      {"quorvane_list_decisions", {{"limit", 501}}},
      {"quorvane_check_constraint", json::object()},
      {"quorvane_delete_everything", json::object()},
  };
  const auto calls_before = app.seen().size();
  for (const auto& b : bad) {
    json answer = call_tool(kTokenP, b.tool, b.arguments);
    EXPECT_EQ(answer["error"]["code"], -32602) << b.tool << " " << b.arguments;
  }
  // -32602 is the JSON-RPC code for invalid params. The unchanged count shows that the server
  // refused these calls itself and did not pass on the application's opinion.
  EXPECT_EQ(app.seen().size(), calls_before);
}

TEST_F(McpServerTest, AChangedManifestIsReadAgain) {
  // Asked before the change, so the server has already read a manifest without R; the success
  // below then proves that it read the file again without a restart.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kTokenR).status, 401);
  // The application checks tokens as well, so it has to know R in addition to the manifest.
  app.add_project(kTokenR, "project-r", "R: new");
  write_manifest({{"project-p", kTokenP}, {"project-q", kTokenQ}, {"project-r", kTokenR}}, app.port);
  json r = call_tool(kTokenR, "quorvane_get_architecture");
  EXPECT_EQ(json::parse(r["result"]["content"][0]["text"].get<std::string>())["content"], "R: new");

  // A token rotated away is refused; an application that is gone is a tool error.
  write_manifest({{"project-r", kTokenR}}, free_port());
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kTokenP).status, 401);
  json gone = call_tool(kTokenR, "quorvane_get_architecture");
  EXPECT_EQ(gone["result"]["isError"], true);
  EXPECT_NE(gone["result"]["content"][0]["text"].get<std::string>().find("not reachable"), std::string::npos);
}

TEST_F(McpServerTest, MessagesNestedFarTooDeepAreParseErrorsAndTheServerServesOn) {
  // Both texts are well-formed JSON, 300000 levels deep against a limit of 128, so their depth is
  // the only thing there is to refuse.
  const std::string deep_arrays = std::string(300000, '[') + std::string(300000, ']');
  std::string deep_objects;
  for (int i = 0; i < 300000; ++i) deep_objects += R"({"a":)";
  // The innermost value 1 completes the last member; after it come as many closing braces as were
  // opened.
  deep_objects += "1" + std::string(300000, '}');
  struct Case {
    std::string name, params;
  };
  const Case cases[] = {{"arrays", deep_arrays}, {"objects", deep_objects}};
  // More bodies than the supervisor's restart budget would survive, were each one a crash.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The deep text is spliced in as a string. Building it as a json value would mean
      // serialising it here, and dump() recurses once per level.
      HttpResponse answer =
          post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}", kTokenP);
      EXPECT_EQ(answer.status, 400);
      json error = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(error["error"]["code"], -32700) << answer.body.substr(0, 200);
      EXPECT_EQ(error["error"]["message"], "Parse error: nesting deeper than 128 levels");
      // A ping after each body shows that the server still answers, and the check after the loops
      // that it is still the same process and not a restarted one.
      EXPECT_EQ(rpc(kTokenP, "ping")["result"], json::object());
    }
  }
  EXPECT_FALSE(server->child().finished());
  EXPECT_TRUE(app.seen().empty());
}

// A frozen application costs one timeout: the calls after it answer at once, saying why, and
// none of them reaches the application; once it answers again, so do the tools.
TEST_F(McpServerTest, AFrozenApplicationCostsOneTimeoutAndTheToolsResumeWhenItAnswers) {
  app.freeze();
  // The client waits 40 s, well past the 10 s after which the server gives up on the application.
  // With post()'s default of 10 s the client could give up first and never see the tool error.
  HttpResponse answer = post(json{{"jsonrpc", "2.0"},
                                  {"id", 3},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "quorvane_get_architecture"}, {"arguments", json::object()}}}}
                                 .dump(),
                             kTokenP, {}, "/mcp", "POST", 40s);
  ASSERT_EQ(answer.status, 200) << answer.body;
  json result = json::parse(answer.body)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "quorvane_get_architecture timed out: Quorvane did not answer GET /api/v1/mcp/architecture within 10 s.");

  // The calls use Q's token and other tools, though the timeout happened to P's architecture call:
  // the breaker stands for the whole application, not for one project or route.
  for (const char* tool : {"quorvane_get_architecture", "quorvane_get_active_ticket", "quorvane_list_decisions"}) {
    const auto begin = std::chrono::steady_clock::now();
    json later = call_tool(kTokenQ, tool)["result"];
    // One second is far below the 10 s that a call would take if it were waiting for the
    // application again.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << tool;
    EXPECT_EQ(later["isError"], true) << later;
    EXPECT_EQ(later["content"][0]["text"], "Quorvane is not reachable: " + std::string(kNotAnsweringMessage)) << later;
  }
  app.release();
  // Once it answers the breaker's probe again, so do the tools.
  json resumed;
  // The server learns from its next probe that the application is back, not from the release
  // itself, so the first calls may still be refused. Fifty attempts with 100 ms between them allow
  // about 5 s.
  for (int attempt = 0; attempt < 50; ++attempt) {
    resumed = call_tool(kTokenQ, "quorvane_get_architecture")["result"];
    if (resumed["isError"] == false) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(resumed["isError"], false) << resumed;
  EXPECT_EQ(json::parse(resumed["content"][0]["text"].get<std::string>())["content"], "Q: one big ball of mud");
}

// Tool calls run on the server's network threads and wait there only briefly: a slower route
// is finished on a worker, so the agent still gets its answer, the application sees the call
// once (it is not sent again), and the other requests are answered meanwhile.
TEST_F(McpServerTest, ASlowRouteIsFinishedOnAWorkerWhileOtherRequestsAreAnswered) {
  // Long enough for the call to be moved off the network thread, and far short of the 10 s
  // timeout.
  app.set_slow(600ms);
  json slow;
  // The thread writes `slow`, and the test reads it only after join(), so it needs no lock.
  std::thread caller([&] { slow = call_tool(kTokenP, "quorvane_get_architecture"); });
  // Gives the slow call time to reach the application first, so that the pings really overlap with
  // it.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 6; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc(kTokenQ, "ping")["result"], json::object()) << "ping " << i;
    // About 500 ms of the delay remain when the first ping is sent. A ping that had to wait for
    // the slow call would therefore take clearly longer than 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms) << "ping " << i << " waited behind the slow call";
  }
  caller.join();
  app.release();
  ASSERT_TRUE(slow.contains("result")) << slow;
  EXPECT_EQ(slow["result"]["isError"], false) << slow;
  EXPECT_EQ(json::parse(slow["result"]["content"][0]["text"].get<std::string>())["content"],
            "P: a hexagonal core with adapters");
  const auto seen = app.seen();
  // Moving the call to a worker must continue the request already sent; a second entry here would
  // mean that it had been sent again.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path == "/api/v1/mcp/architecture"; }), 1);
}

// Holds a listener on 127.0.0.1:port while it lives; none when the port cannot be had.
class PortHolder {
 public:
  // A failed bind or listen closes the socket and leaves -1, so holds() tells whether the port was
  // won. It does not wait or retry; the caller does that.
  explicit PortHolder(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of the server process that the supervisor starts while
    // the port is held.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Used for SO_REUSEADDR, which lets the bind succeed while old connections of the killed
    // server still linger on the port. It does not take the port from a socket that is still
    // listening.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts, and one is tested at least once even with a limit of zero. The condition may do work of
// its own; one caller opens sockets in it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(McpServerSupervisedTest, ComesBackAndServesToolsWhenItsHealthPortIsTaken) {
  testing::IsolatedHome home;
  FakeApplication app;
  app.add_project(kTokenP, "project-p", "P: served again");
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(app.port, {{"project-p", kTokenP}})));
  // The manager is given this directory below, so the server binary is copied to
  // `binaries/quorvane-mcp-server` inside it.
  testing::TempDir exe_dir;
  fs::create_directories(exe_dir / "binaries");
  fs::copy_file(quorvane::testing::mcp_server_binary().string(), exe_dir / "binaries/quorvane-mcp-server");
  shell::HeadlessShell shell;

  supervisor::SidecarConfig config;
  config.health_port = free_port();
  config.mcp_http_port = free_port();
  supervisor::SidecarTimings timings;
  timings.restart_backoff = 300ms;  // time to take the health port before the restart
  timings.health_first_delay = 20ms;
  timings.health_max_delay = 100ms;
  supervisor::SidecarManager manager(config, timings);
  // The local variable `app` does not get in the way of `app::StateHandle`, because a name before
  // `::` is looked up among namespaces and types only. The state handed out is empty.
  const supervisor::AppHandle handle{&shell, [] { return app::StateHandle(); }, exe_dir.path()};
  manager.set_app_handle(handle);
  ASSERT_TRUE(manager.start(handle));
  ASSERT_TRUE(wait_healthy(config.health_port));

  // Anything other than a successful tool answer becomes nullopt: no connection, another status,
  // or a tool error. That allows the call to be polled while the server is restarting.
  auto architecture = [&]() -> std::optional<std::string> {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", config.mcp_http_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kTokenP}};
    request.body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "quorvane_get_architecture"}}}}
            .dump();
    auto answer = sidecar::http_client::send(request);
    if (!answer || answer->status != 200) return std::nullopt;
    json result = json::parse(answer->body, nullptr, false)["result"];
    if (result["isError"] != false) return std::nullopt;
    return json::parse(result["content"][0]["text"].get<std::string>())["content"].get<std::string>();
  };
  EXPECT_EQ(architecture(), "P: served again");

  // Remembered so that the restarted process can be told from the killed one.
  const pid_t first = *manager.pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The port is not free until the process is gone, so trying to take it earlier would be
  // pointless.
  ASSERT_TRUE(supervisor::wait_for_pid_gone(first, 5s));
  std::unique_ptr<PortHolder> holder;
  // Each try makes a new holder, because one that failed to bind stays without a port. It has to
  // succeed within the 300 ms back-off, before the next server binds the port itself.
  ASSERT_TRUE(eventually([&] {
    holder = std::make_unique<PortHolder>(config.health_port);
    return holder->holds();
  }));

  // Both parts are needed: a new pid alone says nothing about service, and an answer is worth
  // something only if it comes from the new process. The health port cannot be asked here, since
  // the test itself is holding it.
  ASSERT_TRUE(eventually([&] { return manager.pid() && manager.pid() != first && architecture().has_value(); }));
  EXPECT_EQ(architecture(), "P: served again");
  const pid_t second = *manager.pid();
  // A supervisor that took the silent health port for a failure would have replaced the process by
  // the end of this sleep, and the pid would differ.
  std::this_thread::sleep_for(500ms);  // longer than a restart's back-off
  EXPECT_EQ(manager.pid(), second) << "it stays up without its health endpoint";
  EXPECT_EQ(manager.status(), supervisor::SidecarStatus::running());
  ASSERT_TRUE(manager.stop_and_wait(5s));
}

// A stand-in application that counts the connections it accepts: it answers every request 200
// with an architecture, keeps connections open, and can close them (as the real one does after
// its keep-alive time) or go away and come back on the same port (a restart).
class CountingApplication {
 public:
  // The listener is opened before the thread starts, so port is set when the constructor returns
  // and the serving thread finds everything ready.
  CountingApplication() {
    listen_on(0);
    thread_ = std::thread([this] { serve(); });
  }
  // The loop sees the flag after at most one poll of 10 ms. Closing comes after the join, because
  // until then the sockets belong to the serving thread.
  ~CountingApplication() {
    stopping_ = true;
    thread_.join();
    close_all(true);
  }
  std::size_t accepted() const { return accepted_; }
  // Runs `change` on the serving thread, between two polls.
  void on_serving_thread(std::function<void()> change) {
    std::promise<void> done;
    {
      std::lock_guard lock(mutex_);
      pending_ = [&] {
        change();
        done.set_value();
      };
    }
    done.get_future().wait();
  }
  // The listener stays open, so a client that finds its connection closed can connect again at
  // once.
  void close_connections() {
    on_serving_thread([this] { close_all(false); });
  }
  // Opens the same port again, so the manifest stays correct, as it would after a restart on an
  // unchanged port. Client connections are closed as well.
  void restart() {
    on_serving_thread([this] {
      close_all(true);
      listen_on(port);
    });
  }

  uint16_t port = 0;

 private:
  // With 0 the kernel picks the port, and getsockname() reads back which one; with a given port
  // the same number is read back.
  void listen_on(uint16_t wanted) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Used for SO_REUSEADDR, without which binding the same port again in restart() could fail
    // because of the connections just closed on it.
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wanted);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  // Touches sockets that the serving thread polls, so it must run on that thread or after it has
  // been joined.
  void close_all(bool listener_too) {
    for (auto& [fd, buffer] : connections_) ::close(fd);
    connections_.clear();
    if (listener_too && listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  void serve() {
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        // Runs before the poll list is built, so descriptors closed by the change are not in the
        // list. The lock is held until pending_ is cleared, which keeps a following
        // on_serving_thread() from having its function wiped.
        if (pending_) {
          pending_();
          pending_ = nullptr;
        }
      }
      // Rebuilt in each round with the listener at index 0; the indexes from 1 on are client
      // connections.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [fd, buffer] : connections_) fds.push_back({fd, POLLIN, 0});
      // The 10 ms limit keeps the loop turning without traffic, so that a pending change or the
      // stop flag is noticed. A timeout and an error both just start the next round.
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          // Creates an empty buffer for the new connection. Its descriptor is not in this round's
          // list and is polled from the next round on.
          connections_[fd];
        }
      }
      // Walks the poll list and not the map, so erasing a connection on the way does not disturb
      // the loop.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char chunk[4096];
        ssize_t got = ::recv(fds[i].fd, chunk, sizeof(chunk), 0);
        // Zero means that the client closed the connection, a negative value that it failed; in
        // either case the descriptor and its buffer go together, since the kernel may give the
        // same number to the next connection.
        if (got <= 0) {
          ::close(fds[i].fd);
          connections_.erase(fds[i].fd);
          continue;
        }
        std::string& buffer = connections_[fds[i].fd];
        // A request may arrive in several pieces, so the bytes are collected per connection until
        // it is complete.
        buffer.append(chunk, static_cast<std::size_t>(got));
        answer_complete_requests(fds[i].fd, buffer);
      }
    }
  }
  // Answers as many whole requests as the buffer holds and leaves an unfinished rest in it for the
  // next read.
  static void answer_complete_requests(int fd, std::string& buffer) {
    while (true) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::size_t length = 0;
      std::string head = buffer.substr(0, end);
      // Header names may come in any case, so the head is lowered before the search. It is a copy;
      // the buffer itself is not changed.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:". stoul skips the space after it and stops at the end
      // of the digits, so "content-length: 42" gives 42. Without the header the length stays 0, as
      // for a GET.
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      // The 4 counts the blank line's "\r\n\r\n". With the head ending at 100 and a body of 20
      // bytes, 124 bytes must be there; with fewer, the function waits for more and leaves the
      // buffer as it is.
      if (buffer.size() < end + 4 + length) return;
      buffer.erase(0, end + 4 + length);
      const std::string body = R"({"content":"kept","updated_at":null})";
      // The length is stated and nothing asks for a close, so under HTTP/1.1 the client may keep
      // the connection. MSG_NOSIGNAL below turns writing to a client that has gone into an error
      // instead of a signal that would end the test process.
      const std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  std::map<int, std::string> connections_;  // the serving thread's alone
  // Atomic because the test thread reads it while the serving thread counts.
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  // Guards pending_ alone; the sockets need no lock, because one thread owns them.
  std::mutex mutex_;
  std::function<void()> pending_;
  std::thread thread_;
};

// The application's connection is kept between tool calls: paying for a new one on every call
// cost more than the routes themselves. When the application closes it, or restarts, the next
// call opens a new one without the agent seeing anything.
TEST(McpServerKeptConnectionTest, ToolCallsShareOneConnectionAndAClosedOneIsReopened) {
  testing::IsolatedHome home;
  CountingApplication app;
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(app.port, {{"project-p", kTokenP}})));
  const uint16_t mcp_port = free_port(), health_port = free_port();
  // Declared after app, so the server process is killed before the application it talks to is
  // taken down.
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));

  // Failures come back as text instead of a value, so that the comparison with "kept" prints what
  // went wrong.
  auto architecture = [&] {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kTokenP}};
    request.body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "quorvane_get_architecture"}}}}
            .dump();
    auto answer = sidecar::http_client::send(request);
    if (!answer || answer->status != 200) return std::string("no answer");
    json result = json::parse(answer->body, nullptr, false)["result"];
    if (result["isError"] != false) return result.dump();
    return json::parse(result["content"][0]["text"].get<std::string>())["content"].get<std::string>();
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(architecture(), "kept") << "call " << i;
  // The count is already final here, since a connection is counted when it is accepted, before any
  // request on it is answered.
  EXPECT_EQ(app.accepted(), 1u) << "five sequential calls, one connection";

  // Returns only after the sockets are closed, so the next call is sure to meet a closed
  // connection.
  app.close_connections();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(architecture(), "kept") << "after the close, call " << i;
  // One connection from before and one after the close. The three calls in between got their
  // answers and shared the new one.
  EXPECT_EQ(app.accepted(), 2u);

  app.restart();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(architecture(), "kept") << "after the restart, call " << i;
  // The restart adds exactly one more; a call that opened a connection of its own each time would
  // have brought the count to 11.
  EXPECT_EQ(app.accepted(), 3u);
}

TEST(McpServerProcessTest, ATakenMcpPortEndsWithStatusFortyEight) {
  testing::IsolatedHome home;
  // Keeps the port bound for the whole test without ever serving on it.
  auto holder = api::server::bind_loopback();
  ASSERT_TRUE(holder);
  ServerProcess server(holder->port, free_port());
  // The status tells a taken port from other ways of ending. A server still running after 10 s
  // gives nullopt, which does not equal 48 either.
  EXPECT_EQ(server.wait_exit(10s), 48);
  bool reported = false;
  // The reason must also be in the log, as an error entry with exactly this message; lines that
  // are not JSON objects are passed over.
  for (const auto& line : server.stderr_lines()) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry["level"] == "error" && entry["message"] == "MCP HTTP port already in use") reported = true;
  }
  EXPECT_TRUE(reported);
}

TEST(McpServerProcessTest, EndsWhenItsParentIsGone) {
  testing::IsolatedHome home;
  const fs::path pid_file = home.root / "server.pid";
  // A short-lived parent starts the server and ends; the server must follow it.
  shell::SpawnRequest request;
  request.program = "/bin/sh";
  // `$$` is the shell's own pid, which the server is told to watch, and `$!` is the pid of the
  // server in the background, saved for the test. The redirections detach the server from the
  // shell's streams. The sleep keeps the parent alive for a moment, so that the server starts
  // under a living parent and then loses it.
  request.args = {"-c", fmt::format("QUORVANE_PARENT_PID=$$ QUORVANE_DIE_WITH_PARENT=1 QUORVANE_MCP_HTTP_PORT={} "
                                    "QUORVANE_SIDECAR_HEALTH_PORT=0 {} </dev/null >/dev/null 2>&1 & echo $! > {}; sleep 0.3",
                                    free_port(), quorvane::testing::mcp_server_binary().string(), pid_file.string())};
  auto parent = shell::spawn_process(request, [](const shell::ProcessEvent&) {});
  ASSERT_TRUE(parent);
  ASSERT_TRUE((*parent)->wait_for(10s));
  pid_t server_pid = 0;
  std::ifstream(pid_file) >> server_pid;
  // The pid is 0 if the file is missing or unreadable, and waiting for that number would prove
  // nothing about the server.
  ASSERT_GT(server_pid, 0);
  EXPECT_TRUE(supervisor::wait_for_pid_gone(server_pid, 5s));
}

// The real application API behind the server: a token's own project and architecture come
// back, never another project's.
TEST(McpServerWithApplicationTest, ProjectAndArchitectureComeFromTheTokensProject) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  db::project::Project p, q;
  {
    // The block ends the hold on the database before the API starts to serve from the same state.
    auto conn = state->db->lock();
    p = db::project::create_project(*conn, "Project P", "ship P").value();
    q = db::project::create_project(*conn, "Project Q", "ship Q").value();
    ASSERT_TRUE(db::context_node::upsert_architecture_overview(*conn, p.id, "P layers: ui, core, storage"));
    ASSERT_TRUE(db::context_node::upsert_architecture_overview(*conn, q.id, "Q is one module"));
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  // Taken before the listener is moved away; the state and the manifest both need it.
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json",
                                       manifest_for(api_port, {{p.id, p.mcp_token}, {q.id, q.mcp_token}})));

  const uint16_t mcp_port = free_port(), health_port = free_port();
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));
  // Expects the tool to succeed and returns the record parsed from its text. The agent header is
  // sent only when one is given.
  auto call = [&](const std::string& token, const std::string& tool, std::optional<std::string> agent = std::nullopt) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    if (agent) request.headers.emplace_back("X-Quorvane-Agent", *agent);
    request.body = json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}}}}.dump();
    request.timeout = 10s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    json result = json::parse(answer ? answer->body : "{}")["result"];
    EXPECT_EQ(result["isError"], false) << result;
    return json::parse(result["content"][0]["text"].get<std::string>());
  };
  struct Case {
    db::project::Project project;
    std::string architecture;
    // The other project's architecture text, which must not occur anywhere in the answer.
    std::string foreign;
  };
  const Case cases[] = {{p, "P layers: ui, core, storage", "Q is one module"},
                        {q, "Q is one module", "P layers: ui, core, storage"}};
  for (const auto& c : cases) {
    json record = call(c.project.mcp_token, "quorvane_get_project_context");
    EXPECT_EQ(record["id"], c.project.id);
    EXPECT_EQ(record["name"], c.project.name);
    json architecture = call(c.project.mcp_token, "quorvane_get_architecture");
    EXPECT_EQ(architecture["content"], c.architecture);
    // Searches the whole dumped record, so a leak would be found in any of its members.
    EXPECT_EQ(architecture.dump().find(c.foreign), std::string::npos);
  }
  // Each agent is told its own adapter, whichever was installed last; a caller naming none, or
  // an agent without an adapter of its own, gets the stored one.
  {
    auto conn = state->db->lock();
    // Only the last argument is set: it stores codex as the project's adapter, which the calls
    // below either get back or see replaced by the caller's own.
    ASSERT_TRUE(db::project::update_project(*conn, p.id, {}, {}, {}, {}, {}, {}, std::string("codex")));
  }
  // The stored adapter is codex, so this answer can only come from the header of the call. For
  // antigravity, which has no adapter of its own, and for a call without the header, the stored
  // codex comes back.
  EXPECT_EQ(call(p.mcp_token, "quorvane_get_project_context", "claude-code")["agent_adapter_id"], "claude-code");
  EXPECT_EQ(call(p.mcp_token, "quorvane_get_project_context", "gemini")["agent_adapter_id"], "gemini");
  EXPECT_EQ(call(p.mcp_token, "quorvane_get_project_context", "antigravity")["agent_adapter_id"], "codex");
  EXPECT_EQ(call(p.mcp_token, "quorvane_get_project_context")["agent_adapter_id"], "codex");
  (*api)->stop();
}

// The real application API behind the server: what each tool answers is what its description
// says, and checking a file's constraints goes through the project's file mappings.
TEST(McpServerWithApplicationTest, ToolsAnswerWhatTheirDescriptionsSay) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  testing::TempDir repo;
  fs::create_directories(repo / "src/auth");
  db::project::Project project;
  {
    auto conn = state->db->lock();
    project = db::project::create_project(*conn, "Project P", "ship P").value();
    // Rules come back in the order of their millisecond creation times, ties in no set order:
    // each rule takes a millisecond of its own, so the order is the order added.
    auto add = [&](const std::string& name, const std::string& level, const std::string& scope) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return db::context_node::create_context_node(*conn, {.project_id = project.id, .name = name, .type = "rule",
                                                            .scope_level = level, .scope_name = scope,
                                                            .content = name + " text"})
          .value()
          .id;
    };
    // Added first, so in creation order it comes before Auth and Billing.
    add("Project rule", "project", "");
    // Ties a path pattern to the rule just created. A path under src/auth reaches the rule through
    // this mapping, not through the rule's scope name.
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project.id, "src/auth/**", add("Auth", "feature", "auth-login")));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project.id, "src/billing/**", add("Billing", "feature", "billing")));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, repo.path().string()));
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json",
                                       manifest_for(api_port, {{project.id, project.mcp_token}})));
  const uint16_t mcp_port = free_port(), health_port = free_port();
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));
  // Returns only the `result` member, so a call that ends in a JSON-RPC error gives null here and
  // fails the checks that follow.
  auto rpc = [&](const std::string& method, json params) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + project.mcp_token}};
    request.body = json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}}.dump();
    request.timeout = 20s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    return json::parse(answer ? answer->body : "{}")["result"];
  };
  // Keeps the order in which the rules come back, because the cases compare it too.
  auto rule_names = [&](const json& arguments) {
    json result = rpc("tools/call", {{"name", "quorvane_check_constraint"}, {"arguments", arguments}});
    EXPECT_EQ(result["isError"], false) << result;
    const json bundle = json::parse(result["content"][0]["text"].get<std::string>());
    std::vector<std::string> names;
    for (const auto& rule : bundle["rules"]) names.push_back(rule["name"]);
    return names;
  };

  struct Case {
    std::string scope;
    std::vector<std::string> rules;
  };
  // A path is understood with or without `file:`, and also as an absolute path inside the
  // repository. The same ending under /elsewhere lies outside it and matches no mapping. For paths
  // the mapped rule comes before the project's; for the scope name `auth-login` the two come in
  // creation order.
  const Case cases[] = {
      {"file:src/auth/login.ts", {"Auth", "Project rule"}},
      {"src/auth/login.ts", {"Auth", "Project rule"}},
      {(repo / "src/auth/login.ts").string(), {"Auth", "Project rule"}},
      {"file:src/billing/invoice.ts", {"Billing", "Project rule"}},
      {"file:docs/readme.md", {"Project rule"}},
      {"/elsewhere/src/auth/login.ts", {"Project rule"}},
      {"auth-login", {"Project rule", "Auth"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_names({{"scope", c.scope}}), c.rules) << c.scope;

  // A tool whose route this version does not serve says so in its description, and no other.
  const json arguments = {{"decision", "Use SQLite"}, {"rationale", "local first"}, {"scope", "auth"}};
  // Held here: a range over a member of the temporary answer would outlive the answer.
  const json listed = rpc("tools/list", json::object());
  for (const auto& tool : listed["tools"]) {
    const std::string name = tool["name"];
    if (name == "quorvane_declare_intent") continue;  // needs a live agent session
    SCOPED_TRACE(name);
    json result = rpc("tools/call", {{"name", name}, {"arguments", arguments}});
    const std::string text = result["content"][0]["text"];
    const bool not_served = result["isError"] == true && text.find("is not available yet") != std::string::npos;
    const bool says_so = tool["description"].get<std::string>().find("does not serve it yet") != std::string::npos;
    // Comparing the two flags checks both directions: a route that is not served must be
    // announced, and a tool that announces it must really not be served.
    EXPECT_EQ(not_served, says_so) << text;
    if (!not_served) {
      EXPECT_EQ(result["isError"], false) << text;
    }
  }
  // Having no active ticket is a successful answer with a null task, not a tool error.
  EXPECT_EQ(json::parse(rpc("tools/call", {{"name", "quorvane_get_active_ticket"}})["content"][0]["text"].get<std::string>()),
            (json{{"task", nullptr}}));
  (*api)->stop();
}

// The real application API behind the server: an agent's decision is stored as the agent's,
// listed back, and never reaches another project's log.
TEST(McpServerWithApplicationTest, AnAgentsDecisionIsStoredAndListed) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  db::project::Project p, q;
  {
    auto conn = state->db->lock();
    p = db::project::create_project(*conn, "Project P", "ship P").value();
    q = db::project::create_project(*conn, "Project Q", "ship Q").value();
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json",
                                       manifest_for(api_port, {{p.id, p.mcp_token}, {q.id, q.mcp_token}})));
  const uint16_t mcp_port = free_port(), health_port = free_port();
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));
  // Returns the `result` without judging it, so each call below checks `isError` for itself.
  auto call = [&](const std::string& token, const std::string& tool, const json& arguments) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    request.body = json{{"jsonrpc", "2.0"},
                        {"id", 9},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
                       .dump();
    request.timeout = 20s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    return json::parse(answer ? answer->body : "{}")["result"];
  };

  // The call does not say who made the decision; the stored record must nevertheless say "agent",
  // while the agent's name is taken from the argument.
  json logged = call(p.mcp_token, "quorvane_log_decision",
                     {{"decision", "Use SQLite"}, {"rationale", "embedded"}, {"agent_name", "codex"}});
  ASSERT_EQ(logged["isError"], false) << logged;
  const json stored = json::parse(logged["content"][0]["text"].get<std::string>());
  EXPECT_EQ(stored["made_by"], "agent");
  EXPECT_EQ(stored["agent_name"], "codex");
  EXPECT_EQ(stored["project_id"], p.id);

  json listed = call(p.mcp_token, "quorvane_list_decisions", {{"limit", 5}});
  ASSERT_EQ(listed["isError"], false) << listed;
  const json page = json::parse(listed["content"][0]["text"].get<std::string>());
  ASSERT_EQ(page["data"].size(), 1u);
  // The listing must return the very record that was answered when it was logged, recognised by
  // its id.
  EXPECT_EQ(page["data"][0]["id"], stored["id"]);
  // One decision against a limit of five leaves nothing for a further page.
  EXPECT_EQ(page["has_more"], false);

  // Q's log is empty rather than refused: the token is valid, and P's decision is not in it.
  json elsewhere = call(q.mcp_token, "quorvane_list_decisions", json::object());
  EXPECT_TRUE(json::parse(elsewhere["content"][0]["text"].get<std::string>())["data"].empty());

  // An empty cursor is no cursor: the first page.
  json from_start = call(p.mcp_token, "quorvane_list_decisions", {{"after", ""}});
  ASSERT_EQ(from_start["isError"], false) << from_start;
  const json first_page = json::parse(from_start["content"][0]["text"].get<std::string>());
  ASSERT_EQ(first_page["data"].size(), 1u);
  EXPECT_EQ(first_page["data"][0]["id"], stored["id"]);
  (*api)->stop();
}

// Each text argument's maxLength, counted in characters, admits only what the application takes,
// whatever the characters' size in UTF-8; one character more is the schema's refusal, and the
// application never sees it.
TEST(McpServerWithApplicationTest, EveryTextArgumentAtItsMaxLengthIsTakenAndOneMoreIsRefusedByTheSchema) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  db::project::Project p;
  {
    auto conn = state->db->lock();
    p = db::project::create_project(*conn, "Project P", "ship P").value();
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(api_port, {{p.id, p.mcp_token}})));
  const uint16_t mcp_port = free_port(), health_port = free_port();
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));
  // Returns the whole message, because the loop must tell a call that was taken, which has a
  // `result`, from one refused by the schema, which has only an `error`.
  auto call = [&](const std::string& tool, const json& arguments) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + p.mcp_token}};
    request.body = json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
                       .dump();
    request.timeout = 20s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    return json::parse(answer ? answer->body : "{}");
  };
  // Counts directly in the database, so it shows what was stored and not what a tool claims. A
  // failed query gives -1, which no real count can be. The lock is let go on return, before the
  // next call needs the database.
  auto decisions = [&] {
    auto conn = state->db->lock();
    return conn->query_int64("SELECT COUNT(*) FROM decision_log").value_or(-1);
  };
  // What each tool needs besides the argument under test (an intent names its session: with one
  // open, a call naming none could be anyone's and is refused).
  const std::string session_id = state->sessions.create_session_with_workspace(p.id, std::nullopt).value();
  // Tools that are not listed here have no required arguments and are called with an empty object.
  const std::map<std::string, json> required = {
      {"quorvane_declare_intent", {{"description", "auth login"}, {"session_id", session_id}}},
      {"quorvane_check_constraint", {{"scope", "auth"}}},
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}}},
  };
  // Ids name nothing at that length: the application's answer is that it does not know them.
  const std::map<std::string, std::string> unknown_id = {{"session_id", "session not found"},
                                                         {"task_id", "is not a task of this project"}};
  // One character each of 1, 2, 3 and 4 bytes. A limit counted in bytes would refuse the wider
  // ones too early: 100 characters of the last kind are 400 bytes.
  const std::string sizes[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::size_t checked = 0;
  // Takes the arguments from the tools' own schemas, so a new text argument is tested without
  // being added to a list here.
  for (const auto& spec : tool_specs()) {
    for (const auto& [name, property] : spec.input_schema["properties"].items()) {
      if (property["type"] != "string") continue;
      // A text argument must be bounded one way or the other, by a length or by a fixed set of
      // words. The ones with a set are skipped next, and `made_by` is tried after the loop.
      ASSERT_TRUE(property.contains("maxLength") || property.contains("enum")) << spec.name << " " << name;
      if (!property.contains("maxLength")) continue;
      const std::size_t max_length = property["maxLength"];
      for (const auto& character : sizes) {
        SCOPED_TRACE(fmt::format("{} {} of {}-byte characters", spec.name, name, character.size()));
        std::string text;
        for (std::size_t i = 0; i < max_length; ++i) text += character;
        json arguments = required.contains(spec.name) ? required.at(spec.name) : json::object();
        // Replaces the short value from the map when the argument under test is itself a required
        // one.
        arguments[name] = text;
        const int64_t before = decisions();
        json taken = call(spec.name, arguments);
        ASSERT_TRUE(taken.contains("result")) << taken.dump().substr(0, 300);
        const std::string said = taken["result"]["content"][0]["text"];
        if (unknown_id.contains(name)) {
          EXPECT_EQ(taken["result"]["isError"], true);
          EXPECT_NE(said.find(unknown_id.at(name)), std::string::npos) << said.substr(0, 300);
        } else {
          EXPECT_EQ(taken["result"]["isError"], false) << said.substr(0, 300);
        }
        // Exactly one character above the limit, so an error of one in either direction would show
        // in this call or in the one before.
        arguments[name] = text + character;
        json refused = call(spec.name, arguments);
        EXPECT_FALSE(refused.contains("result"));
        EXPECT_EQ(refused["error"]["code"], -32602);
        // The count in the message is in characters too: it is max_length + 1 for all four sizes,
        // however many bytes the text has.
        EXPECT_EQ(refused["error"]["message"], fmt::format("argument `{}` must be at most {} characters long (it has {})",
                                                           name, max_length, max_length + 1));
        if (spec.name == "quorvane_log_decision") {
          // Covers both calls together. The one that was taken added a row, unless it named an
          // unknown id, and the refused one must have added none.
          EXPECT_EQ(decisions(), before + (unknown_id.contains(name) ? 0 : 1));
        }
        ++checked;
      }
    }
  }
  // Nine text arguments with a maximum length, four character sizes each, make 36. Without this
  // check the loop would also pass if it found nothing to test, and a new argument makes the
  // number change.
  EXPECT_EQ(checked, 9u * 4u);

  // Who made a decision is one of two words.
  json user = call("quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}, {"made_by", "user"}});
  ASSERT_EQ(user["result"]["isError"], false) << user;
  EXPECT_EQ(json::parse(user["result"]["content"][0]["text"].get<std::string>())["made_by"], "user");
  json robot = call("quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}, {"made_by", "robot"}});
  // A word outside the set is refused with a message that names the allowed ones.
  EXPECT_EQ(robot["error"]["message"], "argument `made_by` must be \"agent\" or \"user\"");
  (*api)->stop();
}

// Claude Code and Codex work in one project, each with its hook sessions; Claude's MCP client
// declares an intent without naming a session. The intent is Claude's: an edit outside it
// warns Claude's session, never Codex's, though Codex's session is the newer one.
TEST(McpServerWithApplicationTest, AnIntentDeclaredWithoutASessionBindsToTheCallingAgent) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  db::project::Project p;
  {
    auto conn = state->db->lock();
    p = db::project::create_project(*conn, "Project P", "ship P").value();
    // The scopes the agents declare: drift is judged only in a project that has scopes.
    for (std::string_view scope : {"auth-login", "billing"}) {
      ASSERT_TRUE(db::context_node::create_context_node(*conn, {.project_id = p.id, .name = scope, .type = "spec",
                                                                .scope_level = "feature", .scope_name = scope,
                                                                .content = "x"}));
    }
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", manifest_for(api_port, {{p.id, p.mcp_token}})));
  const uint16_t mcp_port = free_port(), health_port = free_port();
  ServerProcess server(mcp_port, health_port);
  ASSERT_TRUE(wait_healthy(health_port));

  // Talks to the application's own port with the hook secret, as hooks do, and does not pass
  // through the MCP server. Every hook call in this test is expected to get 200.
  auto post_api = [&](const std::string& path, const json& body) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}{}", api_port, path);
    request.headers = {{"Content-Type", "application/json"}, {"X-Quorvane-Hook-Token", state->hook_secret}};
    request.body = body.dump();
    request.timeout = 10s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer ? answer->status : 0, 200) << path << ": " << (answer ? answer->body : "");
    return json::parse(answer ? answer->body : "{}", nullptr, false);
  };
  // The hook sessions as the hook client keys them: "<agent>:<the agent's session id>".
  const std::string claude_key = "claude-code:4f1c", codex_key = "codex:019a";
  post_api("/hook/session-start", {{"project_id", p.id}, {"agent_session_id", claude_key}});
  // Sets the two start times apart, so that Codex's session is clearly the newer one. Binding to
  // the latest session would then pick the wrong one.
  std::this_thread::sleep_for(5ms);
  post_api("/hook/session-start", {{"project_id", p.id}, {"agent_session_id", codex_key}});
  // Reports an edit before it happens; the `action` in the answer is the application's verdict on
  // it for that agent's session.
  auto pre_tool_use = [&](const std::string& key, const std::string& target) {
    return post_api("/hook/pre-tool-use",
                    {{"project_id", p.id}, {"agent_session_id", key}, {"tool", "Edit"}, {"target", target}});
  };

  // Claude's MCP client, as its entry is written: the agent named in a header.
  auto declare = [&](std::optional<std::string> agent, const std::string& description) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + p.mcp_token}};
    if (agent) request.headers.emplace_back("X-Quorvane-Agent", *agent);
    request.body = json{{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "tools/call"},
                        {"params", {{"name", "quorvane_declare_intent"}, {"arguments", {{"description", description}}}}}}
                       .dump();
    request.timeout = 20s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    return json::parse(answer ? answer->body : "{}")["result"];
  };
  json declared = declare("claude-code", "auth login");
  ASSERT_EQ(declared["isError"], false) << declared;
  const json declared_body = json::parse(declared["content"][0]["text"].get<std::string>());
  // The intent went to the session that Claude's hooks opened, although Codex's was started after
  // it.
  EXPECT_EQ(declared_body["session_id"], *state->sessions.find_agent_session(p.id, claude_key));

  // The declared "auth login" was resolved to the scope auth-login, as the message shows, so an
  // edit under billing is outside it.
  json claude = pre_tool_use(claude_key, "src/billing/pay.ts");
  EXPECT_EQ(claude["action"], "warn") << claude;
  EXPECT_EQ(claude["notification"]["message"], "High drift: src/billing/pay.ts is outside declared scope 'auth-login'");
  // The same edit from Codex is allowed, because its session has declared nothing that the edit
  // could leave.
  json codex = pre_tool_use(codex_key, "src/billing/pay.ts");
  EXPECT_EQ(codex["action"], "allow") << codex;
  EXPECT_TRUE(codex["notification"].is_null()) << codex;

  // An agent without a session of its own gets one started for it; nobody else's changes, and
  // that agent's hooks then work in it.
  json gemini = declare("gemini", "billing");
  ASSERT_EQ(gemini["isError"], false) << gemini;
  const std::string gemini_session = json::parse(gemini["content"][0]["text"].get<std::string>())["session_id"];
  EXPECT_NE(gemini_session, *state->sessions.find_agent_session(p.id, codex_key));
  // Gemini's billing intent must not have changed anything for Codex, whose edit is allowed as
  // before.
  EXPECT_EQ(pre_tool_use(codex_key, "src/billing/pay.ts")["action"], "allow");
  // This key was never sent to session-start. The warning shows that its first hook call already
  // works under the billing intent declared above, since the edit is under auth.
  EXPECT_EQ(pre_tool_use("gemini:g1", "src/auth/login.ts")["action"], "warn");
  // Checked after that hook call, because the key `gemini:g1` first appears there; it must lead to
  // the session the declaration made and not to a second one.
  EXPECT_EQ(state->sessions.find_agent_session(p.id, "gemini:g1"), gemini_session);

  // A header naming no agent we know is refused, naming what it expected.
  json unknown = declare("clippy", "anything");
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_NE(unknown["content"][0]["text"].get<std::string>().find("unknown agent in X-Quorvane-Agent"),
            std::string::npos)
      << unknown;
  (*api)->stop();
}

}  // namespace
}  // namespace quorvane::mcp_server
