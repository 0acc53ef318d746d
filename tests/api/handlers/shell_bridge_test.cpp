/*
 * Tests the HTTP bridge between the page and the desktop shell: commands sent as POST requests,
 * shell events read as a stream, and the built page served from disk. SetUp fills a command
 * context and a small dist directory, build() turns them into a router, and request() calls that
 * router as a function. The router, the context and the shell are shared, so a test may emit an
 * event on the shell or swap the updater in the context and see the effect in the next answer.
 * Streams are pulled frame by frame, with short keep-alives that stop a quiet stream from blocking
 * a test.
 */
#include "api/handlers/shell_bridge.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes.h"
#include "app/state.h"
#include "db/project_import.h"
#include "workflows/ipc.h"
#include "shell/app_config.h"
#include "shell/headless.h"
#include "startup/setup.h"
#include "support/log_capture.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::shell_bridge {
namespace {

namespace fs = std::filesystem;

// Requests reach the router as function calls, so this port only has to agree between the stored
// API address, the Host headers and the expected answers.
constexpr uint16_t kPort = 43119;
// Stored as the project's token in SetUp. The log test later searches for this exact text, so it
// must not occur in a log line by chance.
const std::string kProjectToken = std::string(64, 'c');

// Holds one complete bridge with its state. Members are destroyed in reverse order, so the router
// and the context go before the shell they point into.
class ShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kPort});
    {
      // The connection is locked only while the project row and its folder link are written. The
      // activation test puts its agent settings in this same folder.
      auto conn = t.state->db->lock();
      ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'P', 'g', '" +
                             kProjectToken + "')"));
      ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
    }
    // A plain pointer to a member: the context does not keep the shell alive, which is why the
    // shell is declared before it.
    context->app = &shell;
    // Default settings carry no update address, which is what makes an update check answer "not
    // configured" until a test installs another updater.
    context->updater = std::make_shared<shell::updater::Updater>(shell::updater::UpdaterSettings{});
    // A restart is only counted, so a finished installation can be observed without ending the
    // test process.
    context->restart = [this] { ++restarts; };
    context->state = t.state;
    context->sidecar_manager = std::make_shared<desktop::SidecarControl>();
    context->pending = std::make_shared<shell::updater::PendingUpdate>();

    fs::create_directories(dist / "assets");
    // Each ofstream here is a temporary that closes at the end of its statement, so the file is
    // complete on disk before the router is built.
    std::ofstream(dist / "index.html") << "<!doctype html><div id=\"root\"></div>";
    std::ofstream(dist / "assets" / "index-AbCd1234.js") << "console.log(1)";
    std::ofstream(outside / "secret.txt") << "secret";
    // The link has a harmless name inside the served directory but leads to a file above it.
    // Looking only at the requested path would not reveal that.
    fs::create_symlink(outside / "secret.txt", dist / "assets" / "escape.js");
    build();
  }

  // Builds the router from the current members. The options hold the same context pointer as the
  // fixture, so the commands and the tests work on one object.
  void build() {
    BridgeOptions options;
    options.commands = context;
    // This shared_ptr has an empty owner and merely points at the bus, so dropping it deletes
    // nothing. The bus belongs to the shell member, which must outlive the router.
    options.events = std::shared_ptr<shell::EventBus>(std::shared_ptr<void>(), &shell.events());
    options.ui_dist = dist;
    // Short keep-alives bound the waiting in frames(): twenty attempts of about 50 ms each come to
    // roughly one second on a silent stream.
    options.keep_alive = std::chrono::milliseconds(50);
    app = routes::build_router(t.state, families(std::move(options)));
  }

  // The defaults describe a well-behaved local client, and tests change one part at a time. The
  // path is passed on as written, so percent escapes reach the router undecoded.
  Response request(const std::string& method, const std::string& path, const std::string& body = "",
                   bool with_token = true, const std::string& host = fmt::format("127.0.0.1:{}", kPort)) {
    Request req;
    req.method = method;
    req.full_path = req.path = path;
    req.headers.add("Host", host);
    if (with_token) req.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    req.body = body;
    return app(req);
  }

  Response invoke(const std::string& command, const std::string& body = "") {
    return request("POST", "/__shell/invoke/" + command, body);
  }

  // Up to `count` frames, waiting at most about a second (keep-alive comments skipped).
  static std::vector<std::string> frames(BodyStream& stream, std::size_t count) {
    std::vector<std::string> out;
    // A keep-alive uses up an attempt without adding a frame, so fewer than `count` frames may
    // come back. Tests use this by asking for one frame more than they expect, which shows that
    // nothing extra arrives.
    for (int attempts = 0; out.size() < count && attempts < 20; ++attempts) {
      auto next = stream.next();
      if (!next) break;
      if (next->starts_with(":")) continue;
      out.push_back(*next);
    }
    return out;
  }

  // Declared first so that it is set up before the state and the shell are constructed, and torn
  // down after them.
  testing::IsolatedHome home;
  testing::TestState t;
  shell::HeadlessShell shell;
  std::shared_ptr<desktop::CommandContext> context = std::make_shared<desktop::CommandContext>();
  int restarts = 0;
  testing::TempDir files;
  fs::path dist = files / "dist";
  // The parent of dist, so files written here lie next to the served directory and not in it. Its
  // initialiser reads `files`, which must therefore be declared earlier.
  fs::path outside = files.path();
  App app;
};

// The two checks are separate: a missing token gives 401 under a local host, and a foreign host
// gives 403 even with the right token. The last request shows that the page itself needs no token
// but still a local host.
TEST_F(ShellBridgeTest, BothBridgeRoutesNeedTheTokenAndALocalHost) {
  for (const auto& [method, path] : {std::pair{"POST", "/__shell/invoke/get_api_base"}, std::pair{"GET", "/__shell/events"}}) {
    SCOPED_TRACE(path);
    Response anonymous = request(method, path, "", false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, R"({"error":"missing_or_invalid_local_token","message":"send the local token (~/.quorvane/local-api.token) in the X-Quorvane-Local-Token header"})");
    EXPECT_EQ(request(method, path, "", true, "evil.example:43119").status, 403);
  }
  EXPECT_EQ(request("GET", "/", "", false, "evil.example:43119").status, 403);
}

// The table fixes which complaint comes first. A missing onEvent is reported before the absent
// update, and a duplicated JSON key gives 422. Command names are case-sensitive and
// percent-decoded, so %7C appears as | in the answer, and an empty body counts as {}.
TEST_F(ShellBridgeTest, InvokeAnswersResultsAndRejections) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"get_api_base", "", 200, fmt::format(R"("http://127.0.0.1:{}")", kPort)},
      {"get_api_base", "{}", 200, fmt::format(R"("http://127.0.0.1:{}")", kPort)},
      {"Get_api_base", "", 404, R"({"error":"Command Get_api_base not found"})"},
      {"plugin:updater%7Ccheck", "", 404, R"({"error":"Command plugin:updater|check not found"})"},
      {"set_project_path", R"({"projectId":"P"})", 400,
       R"({"error":"invalid args `path` for command `set_project_path`: command set_project_path missing required key path"})"},
      {"install_update", "", 400,
       R"({"error":"invalid args `onEvent` for command `install_update`: command install_update missing required key onEvent"})"},
      {"install_update", R"({"onEvent":"__CHANNEL__:1"})", 400,
       R"({"error":"no pending update; call check_for_update first"})"},
      {"log_from_frontend", R"({"level":"info","level":"warn"})", 422, R"({"error":"duplicate field `level`"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    Response response = invoke(c.command, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  // Text that is not JSON at all gives 400, unlike the duplicated key in the table, which gives
  // 422.
  EXPECT_EQ(invoke("get_api_base", "{").status, 400);
}

// What this machine lacks is said with a success status and an explicit "available": false, so
// the page can offer what it has instead and the browser logs no failed request; a real
// failure of the same commands stays a rejection.
TEST_F(ShellBridgeTest, AMissingFacilityIsAnsweredAsUnavailableNotAsABadRequest) {
  shell::DesktopOptions headless_desktop;
  headless_desktop.open_page = false;
  // Points the search for desktop helpers at the temporary directory, which holds only what SetUp
  // wrote, so the result does not depend on the dialogs installed on the test machine.
  headless_desktop.opener_dir = files.path();
  shell.use_desktop(headless_desktop);
  Response picker = invoke("select_project_directory");
  EXPECT_EQ(picker.status, 200);
  EXPECT_EQ(picker.body, R"({"available":false,"reason":"shell error: no folder dialog on this desktop"})");
  Response update = invoke("check_for_update");
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body, R"({"available":false,"reason":"update checks are not configured"})");

  // An update address that answers nothing useful: the check was made and failed.
  shell::updater::UpdaterSettings unreachable;
  unreachable.endpoint = "http://127.0.0.1:9/latest.json";
  unreachable.current_version = "1.0.0";
  // Limits the wait in case the connection attempt hangs instead of being refused at once.
  unreachable.timeout = std::chrono::milliseconds(2000);
  context->updater = std::make_shared<shell::updater::Updater>(unreachable);
  Response failed = invoke("check_for_update");
  // The same command as above now gives an error status, because an address is configured and the
  // check itself went wrong. Only the presence of an error is compared, since its wording depends
  // on the network layer.
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("\"error\""), std::string::npos) << failed.body;
}

// With nobody listening yet, the event has to be held back and delivered to the first stream that
// opens. The frame is compared whole, with the empty line that ends a server-sent event.
TEST_F(ShellBridgeTest, EventsEmittedBeforeTheFirstSubscriberReachIt) {
  ASSERT_TRUE(shell.emit("db-corruption-detected", {{"database", "registry"}, {"has_backup", false}}));
  Response response = request("GET", "/__shell/events");
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(frames(*response.stream, 1),
            std::vector<std::string>{
                R"(data: {"event":"db-corruption-detected","payload":{"database":"registry","has_backup":false}})"
                "\n\n"});
}

TEST_F(ShellBridgeTest, StartUpNewsReachEveryPageThatConnects) {
  // A status is news for the moment only, while the damage report must survive. Emitting both
  // shows that replay is chosen by kind of event and is not a copy of the whole backlog.
  ASSERT_TRUE(shell.emit("sidecar-status-changed", {{"status", "starting"}}));
  ASSERT_TRUE(shell.emit("db-corruption-detected", {{"database", "registry.db"}, {"backup_path", nullptr}}));
  // The payload keeps the order in which it was emitted, with backup_path after database although
  // it sorts before it.
  const std::string corruption =
      R"(data: {"event":"db-corruption-detected","payload":{"database":"registry.db","backup_path":null}})" "\n\n";
  Response first = request("GET", "/__shell/events");
  ASSERT_TRUE(first.stream);
  // The first subscriber gets the held-back status and then the damage report, so the report is
  // the last of two frames.
  EXPECT_EQ(frames(*first.stream, 2).back(), corruption);
  first.stream->cancel();
  // The page reloaded, and a second page: each hears of the damage, not of the old status.
  for (int page = 0; page < 2; ++page) {
    Response later = request("GET", "/__shell/events");
    ASSERT_TRUE(later.stream);
    // Two frames are requested and one is expected, so a replayed status would show up as an extra
    // element.
    EXPECT_EQ(frames(*later.stream, 2), std::vector<std::string>{corruption}) << page;
  }
}

TEST_F(ShellBridgeTest, ActivationThroughTheBridgeIsHeardOnTheEventStream) {
  // Activation over a project whose managed hook names a missing script.
  const fs::path root = t.dir.path();
  fs::create_directories(root / ".claude");
  // Both hooks name scripts that do not exist, but only the group marked with _quorvane is
  // managed. The other must not be reported, whatever its command points to.
  nlohmann::json settings = {
      {"hooks",
       {{"PreToolUse",
         {{{"_quorvane", true}, {"hooks", {{{"type", "command"}, {"command", ".quorvane/hooks/gone.sh pre"}}}}},
          {{"hooks", {{{"type", "command"}, {"command", "./not-ours.sh"}}}}}}}}}};
  std::ofstream(root / ".claude" / "settings.json") << settings.dump();

  // The stream is opened before the activation so that it hears the events live, in the order in
  // which they are emitted.
  Response stream = request("GET", "/__shell/events");
  ASSERT_TRUE(stream.stream);
  Response activated = invoke("set_active_project", R"({"projectId":"p1"})");
  EXPECT_EQ(activated.status, 200);
  EXPECT_EQ(activated.body, "null");
  // The ordered type keeps agent_id, config_file and stale_command in the order written here,
  // which the text comparison depends on.
  nlohmann::ordered_json stale = nlohmann::ordered_json::array();
  stale.push_back({{"agent_id", "claude-code"},
                   {"config_file", (root / ".claude" / "settings.json").string()},
                   {"stale_command", ".quorvane/hooks/gone.sh pre"}});
  const std::string stale_frame = R"(data: {"event":"hook-stale-paths","payload":)" + stale.dump() + "}\n\n";
  EXPECT_EQ(frames(*stream.stream, 3),
            (std::vector<std::string>{
                // The first activation of a folder without git remembers its files.
                R"(data: {"event":"changes-reconciled","payload":{"source":"Seed","batch_id":null,)"
                R"("counts":{"total":0,"expected":0,"growth":0,"drift":0,"unknown":0}}})"
                "\n\n",
                stale_frame}))
      << "exactly one hook-stale-paths";
  // After a cancel the next read must report the end of the stream at once instead of waiting for
  // another keep-alive.
  stream.stream->cancel();
  EXPECT_EQ(stream.stream->next(), std::nullopt);

  // A page opened later still hears of the stale paths; through the HTTP route the same switch
  // emits nothing new.
  Response again = request("GET", "/__shell/events");
  // The page has just connected and has one replayed frame waiting. Asking for two frames shows
  // that this second activation adds none, and that the earlier changes-reconciled event is not
  // replayed.
  EXPECT_EQ(request("POST", "/api/v1/internal/internal/active-project/p1").status, 200);
  EXPECT_EQ(frames(*again.stream, 2), std::vector<std::string>{stale_frame});
}

// The archive goes out in pieces of 10, 20 and 30 bytes, and each becomes one progress line with a
// running sum: 10, then 30, then 60, the length announced at the start. The 250 ms between pieces
// keeps them from arriving as one.
TEST_F(ShellBridgeTest, InstallProgressArrivesAsLinesInOrder) {
  testing::ReleaseServer server;
  testing::SigningKey key;
  const std::string archive(60, 'q');
  // The entry is filed under the target of the running machine, and the signature covers the exact
  // archive bytes, so changing the archive means signing it again.
  nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms", {{shell::updater::current_target(), {{"url", server.url("/a")}, {"signature", key.sign(archive)}}}}}};
  server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
  server.set("/a", {200, {archive.substr(0, 10), archive.substr(10, 20), archive.substr(30)}, true,
                    std::chrono::milliseconds(250)});
  // The settings are given by position, so their order matters. The current version 0.1.43 is
  // lower than the manifest's 0.2.0, which makes the release count as an update.
  context->updater = std::make_shared<shell::updater::Updater>(shell::updater::UpdaterSettings{
      server.url("/latest.json"), key.public_key(), "0.1.43", shell::updater::current_target(), files / "updates",
      std::chrono::seconds(10)});
  build();

  // The check has to come first: it leaves the pending update that install_update takes up, and
  // without it that command is rejected.
  ASSERT_EQ(invoke("check_for_update").status, 200);
  Response response = invoke("install_update", R"({"onEvent":"__CHANNEL__:7"})");
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/x-ndjson");
  std::vector<std::string> lines;
  while (auto line = response.stream->next()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"Started","data":{"contentLength":60}})" "\n",
                       R"({"event":"Progress","data":{"chunkLength":10,"downloaded":10}})" "\n",
                       R"({"event":"Progress","data":{"chunkLength":20,"downloaded":30}})" "\n",
                       R"({"event":"Progress","data":{"chunkLength":30,"downloaded":60}})" "\n",
                       R"({"event":"Finished"})" "\n",
                   }));
  // The stream was read to its end above, so by now the installation has finished and asked for
  // exactly one restart.
  EXPECT_EQ(restarts, 1);
}

TEST_F(ShellBridgeTest, ThePageIsServedUnderTheContentSecurityPolicy) {
  // The same page at either loopback name; no other origin may frame it.
  const std::string policy = shell::content_security_policy(shell::app_config()) + "; frame-ancestors 'none'";
  for (const std::string& host : {fmt::format("127.0.0.1:{}", kPort), fmt::format("localhost:{}", kPort)}) {
    for (const char* path : {"/", "/index.html"}) {
      SCOPED_TRACE(host + path);
      Response page = request("GET", path, "", false, host);
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(page.content(), "<!doctype html><div id=\"root\"></div>");
      EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(page.headers.get("Content-Security-Policy"), policy);
      // The page can be fetched without a token, so it must not contain one. The command that
      // hands the token out is itself called with the token.
      EXPECT_EQ(page.content().find(t.state->local_api_token), std::string::npos);
    }
    EXPECT_EQ(request("POST", "/__shell/invoke/get_local_api_token", "", true, host).status, 200) << host;
  }
  Response script = request("GET", "/assets/index-AbCd1234.js", "", false);
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.content(), "console.log(1)");
  EXPECT_EQ(script.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // The policy header belongs to the page alone; a script is sent without it.
  EXPECT_FALSE(script.headers.get("Content-Security-Policy").has_value());

  // These cover a missing file, a link that leaves the directory, and encoded dots and slashes.
  // The fourth would resolve to a file inside dist and is refused all the same, so escaped dot
  // segments are rejected as such and not only when they lead outside.
  for (const char* path : {"/assets/missing.js", "/assets/escape.js", "/assets/..%2f..%2fsecret.txt",
                           "/assets/%2e%2e/index.html", "/assets/.%2fsecret.txt"}) {
    SCOPED_TRACE(path);
    Response refused = request("GET", path, "", false);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.content().find("secret"), std::string::npos);
  }
}

TEST_F(ShellBridgeTest, NoLogLineCarriesATokenOfTheCalls) {
  std::string stored_token;
  // Replaces the storing step so that the test can see which token arrived. The later comparison
  // shows that the token really passed through the command whose log lines are searched.
  context->session.store_session_token = [&](const app::StateHandle&, const std::string& token) -> Status {
    stored_token = token;
    return {};
  };
  const std::string session_token = std::string(64, 'e');
  // Capturing starts here, so the lines written while the fixture was set up are not among the
  // records.
  testing::LogCapture logs;
  {
    // The stream stays open while the commands run, so the logging of event delivery falls into
    // the captured stretch as well, and it is cancelled before the records are read.
    Response events = request("GET", "/__shell/events");
    EXPECT_EQ(invoke("get_local_api_token").body, "\"" + t.state->local_api_token + "\"");
    EXPECT_EQ(invoke("store_session_token", R"({"token":")" + session_token + R"("})").status, 200);
    EXPECT_EQ(invoke("set_active_project", R"({"projectId":"p1"})").status, 200);
    EXPECT_EQ(invoke("log_from_frontend", R"({"level":"info","target":"ui::api","message":"API call complete"})").status,
              200);
    events.stream->cancel();
  }
  EXPECT_EQ(stored_token, session_token);
  // Without any records the loop below would pass without having checked anything.
  ASSERT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) {
    std::string text = record.message;
    // A token could hide in a structured field or in an enclosing span as easily as in the
    // message, so the three are joined into one text before the search.
    for (const auto& field : record.fields) text += " " + field.value.dump();
    for (const auto& span : record.spans) {
      for (const auto& field : span.fields) text += " " + field.value.dump();
    }
    for (const std::string& secret : {t.state->local_api_token, kProjectToken, session_token}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << record.message;
    }
  }
}

// The lengths are compared first because this form of std::equal reads as many characters from b
// as a has. The casts are needed because tolower is undefined for negative char values.
bool vary_header_named(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The built files go out compressed when the client admits it, hashed assets are cached by this
// browser for a day, other files are revalidated with their validator, and the page is never
// stored (its address serves it for one run only).
TEST_F(ShellBridgeTest, FilesAreServedCompressedCachedAndRevalidated) {
  const std::string script = "console.log(1)";
  // The copies are not really compressed. Their prefixes tell which file was chosen, so the body
  // shows the choice independently of the Content-Encoding header.
  std::ofstream(dist / "assets" / "index-AbCd1234.js.gz") << "GZ:" << script;
  std::ofstream(dist / "assets" / "index-AbCd1234.js.br") << "BR:" << script;
  std::ofstream(dist / "index.html.gz") << "GZ:page";
  std::ofstream(dist / "assets" / "logo.svg") << "<svg/>";
  // A name whose last part is no hash, and a copy left over from an older build.
  std::ofstream(dist / "assets" / "worker-entry.js") << "w";
  std::ofstream(dist / "assets" / "old-Zz9_-x1Q.css.gz") << "stale";
  // The copy is dated an hour back and the source is written after it, so the copy is older than
  // its source and must be ignored. The hash in this name contains a hyphen of its own and still
  // counts as one.
  fs::last_write_time(dist / "assets" / "old-Zz9_-x1Q.css.gz", fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(dist / "assets" / "old-Zz9_-x1Q.css") << "body{}";

  const std::string day = "private, max-age=86400, immutable";
  // `encoding` and `vary` are empty where the header must be absent. They differ on purpose: a
  // plain answer still varies when a compressed copy exists.
  struct Case {
    std::string path;
    std::string accept_encoding;  // empty: no header
    std::string body;
    std::optional<std::string> encoding;
    std::optional<std::string> vary;
    std::string cache;
  };
  // Brotli wins over gzip whatever order the client lists them in. A zero weight rules an encoding
  // out, as in "br;q=0, GZIP;q=0.5", which falls to gzip. A named encoding overrides the wildcard,
  // and an unreadable weight such as "q=abc" discards its entry. The page has only a gzip copy, so
  // it is sent with that even when br is admitted.
  const std::vector<Case> cases = {
      {"/assets/index-AbCd1234.js", "", script, {}, "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "gzip, deflate, br, zstd", "BR:" + script, "br", "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "gzip, deflate", "GZ:" + script, "gzip", "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "br;q=0, GZIP;q=0.5", "GZ:" + script, "gzip", "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "br;q=0.000, gzip;q=0", script, {}, "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "*", "BR:" + script, "br", "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "*;q=0, gzip", "GZ:" + script, "gzip", "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "identity", script, {}, "Accept-Encoding", day},
      {"/assets/index-AbCd1234.js", "br;q=abc", script, {}, "Accept-Encoding", day},
      {"/", "gzip, br", "GZ:page", "gzip", "Accept-Encoding", "no-store"},
      {"/index.html", "", "<!doctype html><div id=\"root\"></div>", {}, "Accept-Encoding", "no-store"},
      {"/assets/logo.svg", "gzip, br", "<svg/>", {}, {}, "no-cache"},
      {"/assets/worker-entry.js", "gzip", "w", {}, {}, "no-cache"},
      {"/assets/old-Zz9_-x1Q.css", "gzip", "body{}", {}, {}, day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept_encoding);
    Request req;
    req.method = "GET";
    req.full_path = req.path = c.path;
    req.headers.add("Host", fmt::format("127.0.0.1:{}", kPort));
    if (!c.accept_encoding.empty()) req.headers.add("Accept-Encoding", c.accept_encoding);
    Response first = app(req);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content(), c.body);
    EXPECT_EQ(first.headers.get("Content-Encoding"), c.encoding);
    // Other layers add Vary headers of their own (CORS): Accept-Encoding is named exactly when
    // the answer depends on it.
    std::string vary;
    // A response may carry several Vary headers, so their values are gathered before the search;
    // reading a single one could miss Accept-Encoding.
    for (const auto& [name, value] : first.headers.all()) {
      if (vary_header_named(name, "Vary")) vary += value + ",";
    }
    EXPECT_EQ(vary.find("Accept-Encoding") != std::string::npos, c.vary.has_value()) << vary;
    EXPECT_EQ(first.headers.get("Cache-Control"), c.cache);
    auto tag = first.headers.get("ETag");
    ASSERT_TRUE(tag);
    const std::string etag(*tag);

    // Revalidation: the same tag (also weak, also in a list) answers 304 with no body; another
    // tag, or another encoding's tag, the whole answer.
    for (const std::string& condition : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
      // Copying the request keeps its Accept-Encoding, which matters because the tag belongs to
      // one encoding of the file.
      Request again = req;
      again.headers.add("If-None-Match", condition);
      Response revalidated = app(again);
      EXPECT_EQ(revalidated.status, 304) << condition;
      EXPECT_TRUE(revalidated.content().empty());
      EXPECT_EQ(revalidated.headers.get("ETag"), etag);
      // The 304 repeats the caching rule and the tag, so a stored answer can be renewed from it
      // without the body.
      EXPECT_EQ(revalidated.headers.get("Cache-Control"), c.cache);
    }
    Request changed = req;
    changed.headers.add("If-None-Match", "\"other\"");
    EXPECT_EQ(app(changed).status, 200);
  }

  // Each encoding has its own validator, so a cache never answers one with another's bytes.
  auto tag_for = [&](const std::string& accept) {
    Request req;
    req.method = "GET";
    req.full_path = req.path = "/assets/index-AbCd1234.js";
    req.headers.add("Host", fmt::format("127.0.0.1:{}", kPort));
    req.headers.add("Accept-Encoding", accept);
    return std::string(app(req).headers.get("ETag").value_or(""));
  };
  EXPECT_NE(tag_for("br"), tag_for("gzip"));
  EXPECT_NE(tag_for("gzip"), tag_for("identity"));

  // A compressed copy never widens what can be reached.
  fs::remove(dist / "assets" / "index-AbCd1234.js.br");
  // The brotli copy becomes a link to the file outside dist. Only br is admitted, so the gzip copy
  // cannot step in, and the plain script must be served without a Content-Encoding.
  fs::create_symlink(outside / "secret.txt", dist / "assets" / "index-AbCd1234.js.br");
  Request linked;
  linked.method = "GET";
  linked.full_path = linked.path = "/assets/index-AbCd1234.js";
  linked.headers.add("Host", fmt::format("127.0.0.1:{}", kPort));
  linked.headers.add("Accept-Encoding", "br");
  Response answered = app(linked);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.content(), script);
  EXPECT_FALSE(answered.headers.get("Content-Encoding").has_value());
}

// Browsers do not send the part after # to the server, so the token stays out of the request line.
TEST(LaunchUrlTest, TheTokenTravelsInTheFragment) {
  EXPECT_EQ(launch_url("127.0.0.1", 4312, "abc"), "http://127.0.0.1:4312/#token=abc");
}

}  // namespace
}  // namespace quorvane::api::handlers::shell_bridge
