/*
 * Drives the session commands and the browser sign-in end to end, against a stub provider on
 * localhost and a fixture method that plays the user's browser. Commands go through dispatch by
 * name, or through clerk_oauth_login_with where a test picks its own ports and waiting time. The
 * sign-in hands an address to the shell's opener; the fixture scripts the token reply, follows the
 * redirect back to the sign-in's listener, and the tests then look at the token rows, the shell's
 * events, the answer page and the captured logs. The fixture and the command context share one
 * state, so dropping its auth database in a test is what the next command sees.
 */
#include "desktop/session_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "app/state.h"
#include "auth/oauth.h"
#include "auth/pkce.h"
#include "auth/refresh.h"
#include "auth/storage.h"
#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"
#include "support/token_store.h"

namespace quorvane::desktop::session_commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StubHttpServer;
using testing::StubReply;

constexpr std::string_view kClientId = "client-1";

// Takes both letter cases. Any other character counts as 0, so a malformed escape such as %zz
// decodes to a zero byte instead of failing.
int signin_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The query pairs of an address, percent-decoded.
std::map<std::string, std::string> signin_query_of(std::string_view url) {
  // Assignment through the map means a repeated key keeps its last value.
  std::map<std::string, std::string> out;
  // Without a '?' the find gives npos, and npos + 1 wraps to 0, so the whole text is read as the
  // query. Callers with a form body put a '?' in front, which also stops a later '?' from cutting
  // it.
  std::string_view query = url.substr(url.find('?') + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no '&' after it, so its length plus one would run past the end. For
    // "a=1&b=2" the first pass removes 4 characters, the second min(3, 4) = 3.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string value;
    // A pair without '=' yields its own text as both key and value, by the same wrap of npos + 1
    // to 0.
    const std::string_view raw = pair.substr(pair.find('=') + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both hex digits must be present: "%2F" at the end decodes to 2 * 16 + 15 = 47, a slash,
      // while a cut-off "%2" is kept as it stands. A '+' is not turned into a space.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(signin_hex(raw[i + 1]) * 16 + signin_hex(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    out[std::string(pair.substr(0, pair.find('=')))] = value;
  }
  return out;
}

// Whether something else listens on 127.0.0.1:`port`; `hold` keeps the probe open as that something.
struct SigninPort {
  int fd = -1;
  explicit SigninPort(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections left in TIME_WAIT by a sign-in that just ended would otherwise make the bind
    // fail and the port look taken.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening is part of the test, not just binding. On failure fd goes back to -1, which is
    // what held() and the destructor go by.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SigninPort() {
    if (fd >= 0) ::close(fd);
  }
  // True means this probe got the port, so nobody else was listening on it. The port stays taken
  // until the object dies: a temporary merely tests it, a named one blocks it for its scope.
  bool held() const { return fd >= 0; }
};

// Polls for up to 200 * 10 ms, about two seconds, so a listener that closes shortly after the
// command returns still passes. The successful probe is a temporary and releases the port again at
// once.
bool signin_port_freed(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (SigninPort(port).held()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SessionCommandsTest : public ::testing::Test {
 public:
  // The refresh code remembers its last attempt outside the fixture, so it is cleared here and
  // again in TearDown to keep tests independent of their order. The opener captures this fixture
  // and runs the whole redirect inside the call.
  void SetUp() override {
    testing::attach_token_db(t);
    context.app = &shell;
    context.state = t.state;
    context.session = session_commands();
    configure(true);
    auth::refresh::forget_last_attempt();
    shell.set_url_opener([this](std::string_view url) { return browser(url); });
  }
  // A sign-in may still be running after its command answered, and it uses the shell and the
  // state. Waiting here lets it finish before those members are destroyed.
  void TearDown() override {
    EXPECT_TRUE(wait_for_pending_sign_ins(10s));
    auth::refresh::forget_last_attempt();
  }

  // Both variables change together. The address comes from the stub provider, so the provider must
  // exist before this is called.
  void configure(bool on) {
    if (on) {
      env.set("QUORVANE_CLERK_FRONTEND_API", provider.base_url());
      env.set("QUORVANE_CLERK_OAUTH_CLIENT_ID", std::string(kClientId));
    } else {
      env.unset("QUORVANE_CLERK_FRONTEND_API");
      env.unset("QUORVANE_CLERK_OAUTH_CLIENT_ID");
    }
  }

  CommandResult call(std::string_view name, const json& args = json::object()) {
    return dispatch(context, name, args, {});
  }

  // The stand-in browser: it reads the authorisation address, lets the provider answer the code
  // with an id token for this sign-in's nonce, and follows the redirect as `redirect` shapes it.
  Status browser(std::string_view url) {
    // Recorded before anything can fail, so an empty list proves that no address was handed over.
    opened.push_back(std::string(url));
    if (open_error) return fail(QuorvaneError::shell(*open_error));
    auto query = signin_query_of(url);
    // Works on a copy: the id token is bound to this sign-in's nonce, and the template must stay
    // usable for the next one.
    json answer = token_answer;
    // The presence of the key decides, not its value. Erasing it from the template plays a
    // provider that sends no id token.
    if (answer.contains("id_token")) {
      json claims = {{"iss", provider.base_url()}, {"aud", kClientId}, {"exp", auth::refresh::now_secs() + 600},
                     {"nonce", query["nonce"]}};
      // Of the three dot-separated JWT parts, just the middle one is built here, from the claims
      // above; the outer two are constant.
      answer["id_token"] = "eyJhbGciOiJSUzI1NiJ9." + auth::pkce::base64url(claims.dump()) + ".c2ln";
    }
    // Must be scripted before the redirect is followed, since the request to the callback is what
    // makes the sign-in exchange the code.
    provider.script("/oauth/token", {StubReply::json(token_status, answer.dump())});
    oauth_query = query;
    std::string target = query["redirect_uri"] + redirect(query);
    auth::oauth::HttpCall call;
    call.url = target;
    // Blocks until the callback is answered or 5 seconds pass, so the sign-in has to serve its
    // listener while the opener is still running.
    auto page_answer = auth::oauth::HttpClient(5s).send(call);
    if (!page_answer) return fail(QuorvaneError::shell(page_answer.error()));
    page = page_answer->body;
    return {};
  }

  // Sequence numbers start above 0, so asking for what follows 0 returns the whole history.
  std::vector<shell::Event> events() { return shell.events().events_after(0); }
  // Takes the database lock for the count and drops it on return. Tests that need the connection
  // themselves hold it in an inner block, so it is released before the next command or count.
  int64_t rows(const std::string& type) {
    auto conn = t.state->auth_db->lock();
    return testing::token_rows(*conn, type);
  }
  // Not filtered by path and never reset, so tests with several sign-ins compare the count before
  // and after.
  std::vector<testing::StubRequest> token_requests() const { return provider.requests(); }

  // Members are built in this order and destroyed in reverse, so the key file's home and the
  // environment outlive the state, the shell and the provider.
  testing::KeyFileHome home;
  testing::ScopedEnv env;
  testing::TestState t;
  shell::HeadlessShell shell;
  CommandContext context;
  StubHttpServer provider;

  // What the stand-in browser and provider do.
  std::function<std::string(std::map<std::string, std::string>&)> redirect = [](auto& q) {
    return "?code=code-secret-1&state=" + q["state"];
  };
  json token_answer = {{"access_token", "access-secret-1"}, {"refresh_token", "refresh-secret-1"},
                       {"expires_in", 3600}, {"id_token", ""}, {"token_type", "Bearer"}};
  int token_status = 200;
  std::optional<std::string> open_error;
  std::vector<std::string> opened;
  std::map<std::string, std::string> oauth_query;
  std::string page;
};

TEST_F(SessionCommandsTest, StoreGetAndClearTheSessionToken) {
  EXPECT_EQ(call("get_session_token"), json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(home.key_file()));  // even a read creates the key

  EXPECT_EQ(call("store_session_token", {{"token", "abc"}}), json(nullptr));
  {
    auto conn = t.state->auth_db->lock();
    EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM auth_token"), 1);
    // 19 is the 3 bytes of "abc" plus 16 that encryption adds, so the column cannot hold the plain
    // token.
    EXPECT_EQ(*conn->query_int64("SELECT length(encrypted_token) FROM auth_token WHERE token_type = 'session'"), 19);
    EXPECT_EQ(*conn->query_int64("SELECT length(nonce) FROM auth_token WHERE token_type = 'session'"), 12);
    EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM auth_token WHERE expires_at IS NULL"), 1);
  }
  EXPECT_EQ(call("get_session_token"), json("abc"));
  EXPECT_EQ(call("store_session_token", {{"token", "def"}}), json(nullptr));
  // Storing again replaces the row of that type instead of adding a second one.
  EXPECT_EQ(rows("session"), 1);
  EXPECT_EQ(call("get_session_token"), json("def"));

  // A token stored here has no expiry: refreshing hands it back without asking the provider.
  EXPECT_EQ(call("refresh_session_token"), json("def"));
  EXPECT_TRUE(token_requests().empty());
  configure(false);
  // Configuration is checked before the stored token is looked at, even where no request would be
  // needed. Reading the token does not depend on it.
  EXPECT_EQ(call("refresh_session_token").error(), "Clerk frontend API is not configured");
  EXPECT_EQ(call("get_session_token"), json("def"));
  configure(true);

  EXPECT_EQ(call("clear_session_token"), json(nullptr));
  EXPECT_EQ(call("get_session_token"), json(nullptr));
  // Clearing an empty store succeeds as well, so the command can be repeated.
  EXPECT_EQ(call("clear_session_token"), json(nullptr));
  EXPECT_EQ(call("refresh_session_token").error(), "auth error: No session token stored");

  t.state->auth_db.reset();
  for (const char* name : {"store_session_token", "get_session_token", "clear_session_token", "refresh_session_token"}) {
    EXPECT_EQ(call(name, {{"token", "x"}}).error(), "Auth DB not available") << name;
  }
}

TEST_F(SessionCommandsTest, SignInStoresBothTokensAnnouncesItAndFreesThePort) {
  // Another program holds the first default port; the sign-in takes the next free one.
  SigninPort other(53682);
  // Probes the remaining candidates in ascending order, as the sign-in is expected to. If 53683 is
  // busy on this machine, 53684 becomes the expected port. Each probe has closed before the
  // sign-in starts, while `other` stays alive to the end of the test.
  uint16_t expected_port = 0;
  for (uint16_t port : {53683, 53684, 53685, 53686}) {
    if (SigninPort(port).held()) {
      expected_port = port;
      break;
    }
  }
  ASSERT_NE(expected_port, 0) << "no default port free on this machine";

  testing::LogCapture logs;
  EXPECT_EQ(call("clerk_oauth_login"), json(nullptr));

  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(provider.base_url() + "/oauth/authorize?response_type=code&client_id=client-1&"));
  EXPECT_EQ(oauth_query["redirect_uri"], fmt::format("http://127.0.0.1:{}/oauth/callback", expected_port));
  EXPECT_NE(page.find("<h2>Signed in</h2>"), std::string::npos) << page;

  auto seen = token_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/oauth/token");
  auto form = signin_query_of("?" + seen[0].body);
  // The verifier differs from one sign-in to the next, so the body is compared as text up to it
  // and the verifier is checked separately through its challenge.
  EXPECT_EQ(seen[0].body.substr(0, seen[0].body.find("&code_verifier=")),
            "grant_type=authorization_code&code=code-secret-1&redirect_uri=" +
                auth::oauth::percent_encode(oauth_query["redirect_uri"]) + "&client_id=client-1");
  // The verifier sent with the code is the one whose S256 challenge went to the browser.
  EXPECT_EQ(auth::pkce::challenge_of(form["code_verifier"]), oauth_query["code_challenge"]);
  EXPECT_EQ(oauth_query["code_challenge_method"], "S256");

  EXPECT_EQ(rows("session"), 1);
  EXPECT_EQ(rows("refresh"), 1);
  EXPECT_EQ(call("get_session_token"), json("access-secret-1"));
  {
    auto conn = t.state->auth_db->lock();
    auto expires = conn->query_optional_text("SELECT expires_at FROM auth_token WHERE token_type = 'session'");
    // The first test is for the query's result, the second for a text that is not null.
    ASSERT_TRUE(expires && *expires);
    // The provider granted 3600 seconds; 3500 leaves 100 for a slow run. Timestamps in this one
    // fixed format sort as text in the order of time.
    EXPECT_GT(**expires, auth::storage::unix_secs_to_iso8601(auth::refresh::now_secs() + 3500));
  }
  const auto announced = events();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].name, "clerk-auth-success");
  EXPECT_EQ(announced[0].payload, "null");
  EXPECT_TRUE(signin_port_freed(expected_port));

  // Nothing secret of the sign-in reaches a log line or an event.
  std::ifstream key_in(home.key_file(), std::ios::binary);
  const std::string key_bytes((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // Has to stop the test on failure: an empty key would be found at position 0 of any text, making
  // the search below meaningless.
  ASSERT_EQ(key_bytes.size(), 32u);
  std::string key_hex;
  for (unsigned char c : key_bytes) key_hex += fmt::format("{:02x}", c);
  const std::vector<std::string> secrets = {"access-secret-1", "refresh-secret-1", "code-secret-1", form["code_verifier"],
                                            oauth_query["state"], oauth_query["nonce"], key_hex, key_bytes};
  std::vector<std::string> texts;
  for (const auto& record : logs.records()) {
    std::string text = record.message;
    for (const auto& field : record.fields) text += " " + field.value.dump();
    // Fields of the enclosing spans belong to a log record too, so a secret placed there is also
    // caught.
    for (const auto& span : record.spans) {
      for (const auto& field : span.fields) text += " " + field.value.dump();
    }
    texts.push_back(text);
  }
  for (const auto& event : announced) texts.push_back(event.name + " " + event.payload);
  for (const auto& text : texts) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST_F(SessionCommandsTest, FailuresOfTheBrowserPartAreAnnouncedAndStoreNothing) {
  // `arrange` changes the fixture after the defaults are restored. `token_request` tells whether
  // the failure comes after the code was sent to the provider or before it.
  struct Case {
    const char* label;
    std::function<void(SessionCommandsTest&)> arrange;
    std::string error;
    bool token_request;
  };
  const Case cases[] = {
      {"the user declined",
       [](auto& f) { f.redirect = [](auto&) { return std::string("?error=access_denied&error_description=no"); }; },
       "auth error: Authorization failed: access_denied", false},
      {"the state came back altered",
       [](auto& f) { f.redirect = [](auto& q) { return "?code=c&state=" + q["state"] + "x"; }; },
       "auth error: OAuth state mismatch (possible CSRF)", false},
      {"the provider refused the code",
       [](auto& f) {
         f.token_status = 400;
         f.token_answer = {{"error", "invalid_grant"}};
       },
       "auth error: OAuth token endpoint returned 400 Bad Request: {\"error\":\"invalid_grant\"}", true},
      {"no id token", [](auto& f) { f.token_answer.erase("id_token"); }, "auth error: Token response missing id_token",
       true},
  };
  // Port 0 lets the system choose a free port, so the runs do not depend on the default ports
  // being available.
  const std::vector<uint16_t> any_port = {0};
  for (const Case& c : cases) {
    SessionCommandsTest& f = *this;
    // The previous case's changes live on in the fixture, for instance the 400 status, so all of
    // them are undone before the next is arranged.
    f.redirect = [](auto& q) { return "?code=c&state=" + q["state"]; };
    f.token_status = 200;
    f.token_answer = {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", ""}};
    f.open_error.reset();
    c.arrange(f);
    const std::size_t requests_before = token_requests().size();
    const uint64_t events_before = shell.events().last_seq();

    auto result = clerk_oauth_login_with(shell, t.state, {.ports = any_port, .wait = 5s});
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().display(), c.error) << c.label;
    EXPECT_EQ(token_requests().size() - requests_before, c.token_request ? 1u : 0u) << c.label;
    auto announced = shell.events().events_after(events_before);
    ASSERT_EQ(announced.size(), 1u) << c.label;
    EXPECT_EQ(announced[0].name, "clerk-auth-error") << c.label;
    // The payload is the error text as a JSON string, so the quotes in the provider's body arrive
    // escaped.
    EXPECT_EQ(announced[0].payload, json(c.error).dump()) << c.label;
    EXPECT_EQ(rows("session") + rows("refresh"), 0) << c.label;
    // The failure page is required just where the sign-in failed before the code exchange.
    // Clearing `page` afterwards keeps one case's page from being taken for the next one's.
    if (!page.empty() && !c.token_request) {
      EXPECT_NE(page.find("Sign-in failed, return to the application"), std::string::npos) << c.label;
    }
    page.clear();
  }
}

// Where no browser can be opened, the address is printed (and answered, for the page) for the
// user to open in any browser, and the redirect completes the sign-in after the answer.
TEST_F(SessionCommandsTest, WithoutABrowserTheAddressIsPrintedAndTheSignInCompletes) {
  struct Case {
    const char* label;
    bool headless;  // no opener at all, else one that fails
  };
  const std::vector<uint16_t> any_port = {0};
  for (const Case c : {Case{"headless", true}, Case{"the opener fails", false}}) {
    SCOPED_TRACE(c.label);
    {
      // Removes the first round's tokens; otherwise the check that nothing is stored before the
      // redirect would fail in the second.
      auto conn = t.state->auth_db->lock();
      ASSERT_TRUE(conn->exec("DELETE FROM auth_token"));
    }
    if (c.headless) {
      shell.set_url_opener({});
    } else {
      shell.set_url_opener([](std::string_view) -> Status { return fail(QuorvaneError::shell("xdg-open not found")); });
    }
    const uint64_t events_before = shell.events().last_seq();
    const std::size_t requests_before = token_requests().size();
    testing::LogCapture logs;
    ::testing::internal::CaptureStdout();
    // Returns before the redirect has come, with an object holding the address instead of the null
    // of a completed sign-in.
    auto answer = clerk_oauth_login_with(shell, t.state, {.ports = any_port, .wait = 10s});
    // Taken back before the first assertion, so a failing one cannot leave stdout captured for
    // later tests.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_object()) << answer->dump();
    const std::string url = answer->value("sign_in_url", "");
    ASSERT_TRUE(url.starts_with(provider.base_url() + "/oauth/authorize?response_type=code&client_id=client-1&")) << url;
    EXPECT_EQ(printed, "To sign in to Quorvane, open this address in a browser:\n  " + url + "\n");
    EXPECT_EQ(rows("session"), 0) << "nothing is stored before the redirect";

    // The user opens the address in a browser of their own; the provider redirects back.
    ASSERT_TRUE(browser(url));
    // The sign-in finishes in the background, so rows and events are read only after this wait.
    ASSERT_TRUE(wait_for_pending_sign_ins(10s));
    EXPECT_NE(page.find("<h2>Signed in</h2>"), std::string::npos) << page;
    EXPECT_EQ(rows("session"), 1);
    EXPECT_EQ(rows("refresh"), 1);
    EXPECT_EQ(call("get_session_token"), json("access-secret-1"));
    const auto announced = shell.events().events_after(events_before);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].name, "clerk-auth-success");

    // The verifier goes to the provider only; the address reaches no log line.
    auto seen = token_requests();
    ASSERT_EQ(seen.size(), requests_before + 1);
    const std::string verifier = signin_query_of("?" + seen.back().body)["code_verifier"];
    // Also guards the searches below, since an empty verifier would be found in any text.
    ASSERT_EQ(verifier.size(), 43u);
    EXPECT_EQ(printed.find(verifier), std::string::npos);
    EXPECT_EQ(url.find(verifier), std::string::npos);
    EXPECT_EQ(oauth_query["code_challenge"], auth::pkce::challenge_of(verifier));
    ASSERT_EQ(logs.find("no browser could be opened for sign-in; its address was printed for the user to open").size(),
              1u);
    for (const auto& record : logs.records()) {
      std::string text = record.message;
      for (const auto& field : record.fields) text += " " + field.value.dump();
      // State and nonce are part of the address, so these searches would also catch the address
      // itself in a log line.
      for (const std::string& secret : {oauth_query["state"], oauth_query["nonce"], verifier}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

TEST_F(SessionCommandsTest, ConfigurationAndStorageFailuresAnnounceNothing) {
  configure(false);
  EXPECT_EQ(call("clerk_oauth_login").error(), "Clerk frontend API is not configured");
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(events().empty());
  configure(true);

  // An earlier sign-in's refresh token stays when the new answer brings none.
  const std::vector<uint16_t> any_port = {0};
  ASSERT_TRUE(clerk_oauth_login_with(shell, t.state, {.ports = any_port, .wait = 5s}));
  // Neither a refresh token nor a lifetime this time: the old refresh row survives, while the
  // session row is replaced and its earlier expiry is not carried over.
  token_answer = {{"access_token", "second"}, {"id_token", ""}};
  ASSERT_TRUE(clerk_oauth_login_with(shell, t.state, {.ports = any_port, .wait = 5s}));
  EXPECT_EQ(call("get_session_token"), json("second"));
  {
    auto conn = t.state->auth_db->lock();
    // Read through the storage layer with the key from the key file, as the token's value has to
    // be decrypted to be compared.
    EXPECT_EQ(auth::storage::retrieve_token(*conn, "refresh", *auth::keychain::get_or_create_key())->value().token,
              "refresh-secret-1");
    EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM auth_token WHERE token_type = 'session' AND expires_at IS NULL"), 1);
  }

  // The browser part completes, then storing fails: no event.
  t.state->auth_db.reset();
  const uint64_t before = shell.events().last_seq();
  auto result = clerk_oauth_login_with(shell, t.state, {.ports = any_port, .wait = 5s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "auth error: Auth DB not available");
  EXPECT_TRUE(shell.events().events_after(before).empty());
}

}  // namespace
}  // namespace quorvane::desktop::session_commands
