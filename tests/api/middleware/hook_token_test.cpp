// The hook routes admit only callers holding the user's hook secret, and the application proves
// it holds the same secret to the hook client: refusals create nothing, another account can
// neither read the secret nor get past the routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "api/handlers/runtime_fixture.h"
#include "api/hook_secret.h"
#include "api/server.h"
#include "hook/hook_proof.h"
#include "support/temp_dir.h"

namespace quorvane::api::middleware {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t session_count(const app::StateHandle& state) { return state->sessions.lock().sessions().size(); }

class HookTokenTest : public quorvane::testing::RuntimeRoutesTest {
 protected:
  Response hook_call(const std::string& path, const json& body, std::optional<std::string> token) {
    Request request;
    request.method = "POST";
    request.full_path = request.path = path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
    request.headers.add("Content-Type", "application/json");
    if (token) request.headers.add("X-Quorvane-Hook-Token", *token);
    request.body = body.dump();
    return app(request);
  }
};

// Every hook route, with each kind of wrong proof: 401 with no session opened and nothing
// recorded; the user's own secret gets through.
TEST_F(HookTokenTest, EachHookRouteRefusesAWrongProofAndCreatesNothing) {
  const std::string secret = t.state->hook_secret;
  std::string last_changed = secret;
  last_changed.back() = 'c';
  const std::vector<std::pair<std::string, json>> routes = {
      {"/hook/session-start", {{"project_id", project}, {"agent_session_id", "claude-code:s1"}, {"cwd", "/"}}},
      {"/hook/pre-tool-use",
       {{"project_id", project}, {"agent_session_id", "claude-code:s2"}, {"tool", "Edit"}, {"target", "a.rs"}}},
      {"/hook/post-tool-use",
       {{"project_id", project}, {"agent_session_id", "claude-code:s3"}, {"tool", "Edit"}, {"target", "a.rs"}}},
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> wrong = {
      {"no header", std::nullopt},
      {"empty", ""},
      {"last character changed", last_changed},
      {"one character short", secret.substr(1)},
      {"trailing space", secret + " "},
      {"the local API token", t.state->local_api_token},
  };
  for (const auto& [path, body] : routes) {
    for (const auto& [label, token] : wrong) {
      Response refused = hook_call(path, body, token);
      EXPECT_EQ(refused.status, 401) << path << ", " << label;
      EXPECT_EQ(refused.body, R"({"error":"missing_or_invalid_hook_token"})") << path << ", " << label;
      EXPECT_EQ(session_count(t.state), 0u) << path << ", " << label;
    }
  }
  std::size_t expected = 0;
  for (const auto& [path, body] : routes) {
    Response admitted = hook_call(path, body, secret);
    EXPECT_EQ(admitted.status, 200) << path << ": " << admitted.body;
    EXPECT_EQ(session_count(t.state), ++expected) << path;
  }
}

// A flood of session starts without the secret no longer pushes a real agent's session out of
// the registry's cap.
TEST_F(HookTokenTest, UnprovenSessionStartsLeaveTheRealSessionInPlace) {
  Response real = hook_call("/hook/session-start", {{"project_id", project}}, t.state->hook_secret);
  ASSERT_EQ(real.status, 200) << real.body;
  const std::string session_id = body_of(real)["session_id"];
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(hook_call("/hook/session-start", {{"project_id", project}}, std::nullopt).status, 401);
  }
  EXPECT_EQ(session_count(t.state), 1u);
  EXPECT_TRUE(t.state->sessions.get_session(session_id).has_value());
}

// The challenge answers the proof the hook client expects for this port and nonce, to anyone;
// another port or nonce gives another proof.
TEST_F(HookTokenTest, TheChallengeAnswersTheProofTheClientChecks) {
  const std::string nonce(64, '7');
  Response answered = hook_call("/hook/challenge", {{"nonce", nonce}}, std::nullopt);
  ASSERT_EQ(answered.status, 200) << answered.body;
  const std::string proof = body_of(answered)["proof"];
  EXPECT_EQ(proof, hook_client::expected_proof(t.state->hook_secret, kPort, nonce));
  EXPECT_EQ(proof, hook_secret::server_proof(t.state->hook_secret, kPort, nonce));
  EXPECT_NE(proof, hook_client::expected_proof(t.state->hook_secret, kPort + 1, nonce));
  EXPECT_NE(proof, hook_client::expected_proof(t.state->hook_secret, kPort, std::string(64, '8')));
  EXPECT_EQ(answered.body.find(t.state->hook_secret), std::string::npos);
  EXPECT_EQ(session_count(t.state), 0u);

  for (const std::string& bad : {std::string(63, '7'), std::string(64, 'G'), std::string(65, '7'), std::string()}) {
    Response refused = hook_call("/hook/challenge", {{"nonce", bad}}, std::nullopt);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body.find("proof"), std::string::npos);
  }
  EXPECT_EQ(hook_call("/hook/challenge", json::object(), std::nullopt).status, 422);
}

// The client's own SHA-256 and HMAC against published test vectors (FIPS 180-2, RFC 4231).
TEST(HookProofDigest, MatchesThePublishedVectors) {
  auto hex = [](const std::array<uint8_t, 32>& digest) { return hook_client::to_hex(digest.data(), digest.size()); };
  EXPECT_EQ(hex(hook_client::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(hook_client::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(hook_client::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(hook_client::sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex(hook_client::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hook_client::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex(hook_client::hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Lengths around the padding boundary agree with the application's own digest.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
    const std::string nonce(length, 'n');
    EXPECT_EQ(hook_client::expected_proof(std::string(64, 'k'), 1, nonce),
              hook_secret::server_proof(std::string(64, 'k'), 1, nonce))
        << length;
  }
}

// The secret file: 0600 in a 0700 folder, the same from one start to the next, and replaced when
// another account could have read it.
TEST(HookSecretFile, IsPrivateStableAndReplacedOnceExposed) {
  quorvane::testing::TempDir dir;
  const fs::path folder = dir.path() / ".quorvane";
  auto first = hook_secret::ensure_hook_secret_in(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "hook.secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(hook_client::read_hook_secret(dir.path()), *first);

  auto again = hook_secret::ensure_hook_secret_in(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  ASSERT_EQ(::chmod((folder / "hook.secret").c_str(), 0644), 0);
  // The client does not trust a secret others can read, and the next start replaces it.
  EXPECT_EQ(hook_client::read_hook_secret(dir.path()), std::nullopt);
  auto replaced = hook_secret::ensure_hook_secret_in(folder);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  ASSERT_EQ(::stat((folder / "hook.secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(hook_client::read_hook_secret(dir.path()), *replaced);
}

// One raw request on its own connection: the answer's status, or -1.
int raw_status(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int status = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char head[16] = {};
    std::size_t got = 0;
    while (got < 12) {
      ssize_t n = ::recv(fd, head + got, 12 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 12 && std::string_view(head, 9) == "HTTP/1.1 ") status = std::atoi(head + 9);
  }
  ::close(fd);
  return status;
}

std::string raw_post(uint16_t port, std::string_view path, const json& body, const std::string& token) {
  std::string text = body.dump();
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\n";
  if (!token.empty()) request += "X-Quorvane-Hook-Token: " + token + "\r\n";
  return request + "\r\n" + text;
}

// Another account on the machine (`nobody`): it cannot read the user's secret, and its calls of
// the hook routes with a project's folder as `cwd` are refused without a session opened.
TEST(HookTokenOtherAccount, NobodyCannotReadTheSecretNorPassTheRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child process as `nobody`";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this system has no `nobody` account";
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid;

  // The user's home as the application leaves it; the folders above are open to every account,
  // so only the secret's own folder and file keep `nobody` out.
  quorvane::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  auto secret = hook_secret::ensure_hook_secret_in(home / ".quorvane");
  ASSERT_TRUE(secret) << secret.error();
  const fs::path project_folder = dir.path() / "project";
  fs::create_directories(project_folder);

  quorvane::testing::TestState t(true, *secret);
  std::string project;
  {
    auto conn = t.state->db->lock();
    auto created = db::project::create_project(*conn, "Private", "g");
    ASSERT_TRUE(created);
    project = created->id;
  }
  auto listener = server::bind_loopback();
  ASSERT_TRUE(listener);
  const uint16_t port = listener->port;
  t.state->api_address.set({"127.0.0.1", port});
  auto running = server::Server::start(std::move(*listener), routes::build_router(t.state));
  ASSERT_TRUE(running);

  // Built before the child starts, so that the child only makes system calls.
  const json start_body = {{"project_id", project}, {"cwd", project_folder.string()}};
  const json tool_body = {{"project_id", project},
                          {"agent_session_id", "claude-code:nobody"},
                          {"cwd", project_folder.string()},
                          {"tool", "Edit"},
                          {"target", (project_folder / "a.rs").string()}};
  std::vector<std::string> requests;
  for (const std::string& guess : {std::string(), std::string(64, '0'), t.state->local_api_token}) {
    requests.push_back(raw_post(port, "/hook/session-start", start_body, guess));
    requests.push_back(raw_post(port, "/hook/pre-tool-use", tool_body, guess));
    requests.push_back(raw_post(port, "/hook/post-tool-use", tool_body, guess));
  }
  const std::string secret_path = (home / ".quorvane" / "hook.secret").string();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0) ::_exit(2);
    int fd = ::open(secret_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::_exit(3);
    if (errno != EACCES) ::_exit(4);
    for (const auto& request : requests) {
      if (raw_status(port, request) != 401) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody, 3/4: the secret was readable, "
                                       "5: a hook route answered other than 401";
  EXPECT_EQ(session_count(t.state), 0u);

  // The user, reading the same file, gets through.
  std::ifstream in(secret_path);
  std::string own((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw_status(port, raw_post(port, "/hook/session-start", start_body, own)), 200);
  EXPECT_EQ(session_count(t.state), 1u);
  (*running)->stop();
}

}  // namespace
}  // namespace quorvane::api::middleware
