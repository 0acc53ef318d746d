/*
 * Checks the hand-shake by which a page and the application prove to each other that they hold the
 * local token without sending it, and the sessions that come out of it. The page sends a nonce,
 * gets a proof and a challenge back, answers the challenge with its own proof and receives a
 * session, which then goes in a header. Expected proofs are computed here with OpenSSL rather than
 * by the code under test. Challenges work once, and neither they nor sessions carry over to
 * another run. Requests go straight to the router, so the Host header stands for the address the
 * page was opened at.
 */
#include "api/handlers/page_session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/handlers/shell_bridge.h"
#include "api/routes.h"
#include "app/state.h"
#include "shell/headless.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::page_session {
namespace {

// Used for the state's address, the Host header and the origin inside the proofs, which must agree
// for a proof to match.
constexpr uint16_t kPort = 43121;
// 63 ones and a 2 make 64 hex digits, the shape the challenge route accepts; a short nonce is
// answered with 400 further down.
const std::string kNonce = std::string(63, '1') + "2";
const std::string kOrigin = fmt::format("http://127.0.0.1:{}", kPort);

// HMAC-SHA256 of "<label>\n<origin>\n<value>" under `key`, as the page computes it with Web Crypto
// for the origin it was served from.
std::string page_hmac(const std::string& key, const std::string& label, const std::string& origin, const std::string& value) {
  // The label keeps the two directions apart, so the application's proof can't be sent back as the
  // page's. The origin ties a proof to one scheme, host and port.
  const std::string message = label + "\n" + origin + "\n" + value;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Writes 32 bytes for SHA-256 and sets `length` to that; the buffer is sized for the largest
  // digest OpenSSL supports.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  std::string hex;
  // Two digits per byte, so 0x0a becomes "0a" and the text is 64 characters long. Dropping the
  // padding would shorten some proofs.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// One run of the application: a state of its own (here with the same local token as every other
// run: the sessions alone must not outlive it), its bridge and its route table. Requests name the
// host `host` (with the port), as a page opened at that name sends them.
struct AppRun {
  // The context is filled in before it goes into the bridge options and the router is built. It
  // points at the member `shell`, so it must not be used after this object is gone.
  AppRun() {
    t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kPort});
    context->app = &shell;
    context->state = t.state;
    shell_bridge::BridgeOptions options;
    options.commands = context;
    app = routes::build_router(t.state, shell_bridge::families(std::move(options)));
  }

  // Only the Host header changes with `host`; the state's address stays 127.0.0.1. An empty body
  // sends no Content-Type.
  Response call(const std::string& method, const std::string& path, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& host = "127.0.0.1") {
    Request req;
    req.method = method;
    req.full_path = req.path = path;
    req.headers.add("Host", fmt::format("{}:{}", host, kPort));
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    for (auto& [name, value] : headers) req.headers.add(name, value);
    req.body = body;
    return app(req);
  }

  // Always sends the same nonce, so differences between two answers come from the application.
  // Doubled braces in the format string are literal braces.
  nlohmann::json ask_challenge() {
    Response answer = call("POST", "/__shell/session/challenge", fmt::format(R"({{"nonce":"{}"}})", kNonce));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body);
  }

  // The page's whole hand-shake with the token; the session.
  std::string open_session() {
    // The challenge is sent back beside the proof so that the application can tell which one is
    // being answered. The token serves only as the HMAC key and never appears in the request.
    auto challenge = ask_challenge()["challenge"].get<std::string>();
    const std::string proof = page_hmac(t.state->local_api_token, "quorvane-page-client", kOrigin, challenge);
    Response answer = call("POST", "/__shell/session", fmt::format(R"({{"challenge":"{}","proof":"{}"}})", challenge, proof));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body)["session"].get<std::string>();
  }

  int with_session(const std::string& method, const std::string& path, const std::string& session) {
    // A POST needs a JSON body, so it sends an empty object. The session is the sole credential
    // here.
    return call(method, path, method == "POST" ? "{}" : "", {{"X-Quorvane-Page-Session", session}}).status;
  }

  // Members are built in this order and destroyed in reverse, so `home` exists before the state is
  // made and outlasts it.
  testing::IsolatedHome home;
  testing::TestState t;
  shell::HeadlessShell shell;
  std::shared_ptr<desktop::CommandContext> context = std::make_shared<desktop::CommandContext>();
  App app;
};

TEST(PageSessionTest, TheApplicationProvesItHoldsTheTokenBeforeThePageProvesItDoes) {
  AppRun run;
  auto answer = run.ask_challenge();
  // The server's proof covers the page's nonce, not the challenge: a page can check who answered
  // before it reveals a proof of its own.
  EXPECT_EQ(answer["proof"], page_hmac(run.t.state->local_api_token, "quorvane-page-server", kOrigin, kNonce));
  // The proof is the application's own: neither the client's label nor another origin's.
  EXPECT_NE(answer["proof"], page_hmac(run.t.state->local_api_token, "quorvane-page-client", kOrigin, kNonce));
  // The neighbouring port, 43122, gives a different origin and so a different proof with the same
  // key and nonce.
  EXPECT_NE(answer["proof"], page_hmac(run.t.state->local_api_token, "quorvane-page-server",
                                       fmt::format("http://127.0.0.1:{}", kPort + 1), kNonce));
  EXPECT_NE(answer["proof"], page_hmac(run.t.state->local_api_token, "quorvane-page-server",
                                       fmt::format("http://localhost:{}", kPort), kNonce));
  EXPECT_TRUE(app::page_sessions::is_hex64(answer["challenge"].get<std::string>()));
  // Same nonce, new challenge: the challenge isn't derived from the nonce alone.
  EXPECT_NE(answer["challenge"], run.ask_challenge()["challenge"]);

  const std::string session = run.open_session();
  // Sessions have the token's shape, 64 hex digits, so the next check makes sure that the token
  // isn't simply handed back.
  EXPECT_TRUE(app::page_sessions::is_hex64(session));
  EXPECT_NE(session, run.t.state->local_api_token);
  // The session opens the page's bridge and the internal routes, as the token does.
  EXPECT_EQ(run.with_session("POST", "/__shell/invoke/get_api_base", session), 200);
  EXPECT_EQ(run.with_session("GET", "/api/v1/internal/projects", session), 200);
  // A reloaded page names its session by digest and the application proves it knows it.
  auto known = run.call("POST", "/__shell/session/challenge",
                        fmt::format(R"({{"nonce":"{}","session":"{}"}})", kNonce, app::page_sessions::sha256_hex(session)));
  ASSERT_EQ(known.status, 200) << known.body;
  // Compares the whole body: a known session gets a proof and no new challenge. The key is the
  // session itself, although the request carried only its SHA-256, so answering takes knowledge of
  // the session.
  EXPECT_EQ(nlohmann::json::parse(known.body), (nlohmann::json{{"proof", page_hmac(session, "quorvane-page-session", kOrigin, kNonce)}}));
}

// The session opens other bridge commands, but the command that returns the token must refuse it,
// or holding a session would amount to holding the token.
TEST(PageSessionTest, ASessionNeverBecomesTheToken) {
  AppRun run;
  const std::string session = run.open_session();
  // 403 rather than 401: the session is recognised, but it isn't enough for this command.
  auto refused = run.call("POST", "/__shell/invoke/get_local_api_token", "{}", {{"X-Quorvane-Page-Session", session}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.find(run.t.state->local_api_token), std::string::npos);
  // The same command with the token succeeds, which shows that the refusal above came from the
  // kind of credential.
  auto given = run.call("POST", "/__shell/invoke/get_local_api_token", "{}",
                        {{"X-Quorvane-Local-Token", run.t.state->local_api_token}});
  EXPECT_EQ(given.status, 200);
  // A wrong token beside a good session is still a wrong token.
  EXPECT_EQ(run.call("GET", "/api/v1/internal/projects", "",
                     {{"X-Quorvane-Local-Token", std::string(64, 'f')}, {"X-Quorvane-Page-Session", session}})
                .status,
            401);
}

// Collects a session, an unspent challenge and its proof from one run, then tries each on a second
// run.
TEST(PageSessionTest, WhatAnotherProgramCouldHaveReadOpensNothingInTheNextRun) {
  std::string session;
  std::string challenge;
  std::string client_proof;
  {
    AppRun first;
    session = first.open_session();
    // A second challenge, because `open_session` spent its own. This one stays unanswered, so
    // using it up can't be the reason for the later refusal.
    challenge = first.ask_challenge()["challenge"].get<std::string>();
    client_proof = page_hmac(first.t.state->local_api_token, "quorvane-page-client", kOrigin, challenge);
    // Shows that the session worked while its run lasted; without this the 401s below would prove
    // little.
    ASSERT_EQ(first.with_session("GET", "/api/v1/internal/projects", session), 200);
  }
  AppRun second;  // the application started again, with the same token
  EXPECT_EQ(second.with_session("GET", "/api/v1/internal/projects", session), 401);
  EXPECT_EQ(second.with_session("POST", "/__shell/invoke/get_api_base", session), 401);
  auto unknown = second.call("POST", "/__shell/session/challenge",
                             fmt::format(R"({{"nonce":"{}","session":"{}"}})", kNonce, app::page_sessions::sha256_hex(session)));
  // A digest that matches no open session gets an error of its own, distinct from a malformed one,
  // which is answered with 400.
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(nlohmann::json::parse(unknown.body)["error"], "unknown_page_session");
  // A proof made for the last run's challenge opens no session now.
  auto replayed = second.call("POST", "/__shell/session", fmt::format(R"({{"challenge":"{}","proof":"{}"}})", challenge, client_proof));
  EXPECT_EQ(replayed.status, 401);
  // A challenge from another run gets the same error name as a bad proof, even though key, label
  // and origin are right.
  EXPECT_EQ(nlohmann::json::parse(replayed.body)["error"], "invalid_page_proof");
}

TEST(PageSessionTest, OnlyTheRightProofOfAFreshChallengeOpensASessionAndOnlyOnce) {
  AppRun run;
  const std::string& token = run.t.state->local_api_token;
  // Returns the status alone, so that each attempt below reads as one challenge, one proof and one
  // result.
  auto open = [&run](const std::string& challenge, const std::string& proof) {
    return run.call("POST", "/__shell/session", fmt::format(R"({{"challenge":"{}","proof":"{}"}})", challenge, proof)).status;
  };
  struct Case {
    const char* what;
    std::string label;
    std::string origin;
    std::string key;
  };
  // Each row departs from the right proof in exactly one of key, label or origin, so a 401 shows
  // that this part is checked.
  const Case wrong[] = {
      {"another key", "quorvane-page-client", kOrigin, std::string(64, 'e')},
      {"the application's label", "quorvane-page-server", kOrigin, token},
      {"another port (a relay)", "quorvane-page-client", fmt::format("http://127.0.0.1:{}", kPort + 1), token},
      {"another host (a relay at localhost)", "quorvane-page-client", fmt::format("http://localhost:{}", kPort), token},
      {"another host (a relay at [::1])", "quorvane-page-client", fmt::format("http://[::1]:{}", kPort), token},
      {"another scheme", "quorvane-page-client", fmt::format("https://127.0.0.1:{}", kPort), token},
      {"the port alone, as an older page proved", "quorvane-page-client", std::to_string(kPort), token},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.what);
    // Taken inside the loop because the wrong attempt spends it; the second attempt, with the
    // right proof, must then fail as well.
    const std::string challenge = run.ask_challenge()["challenge"].get<std::string>();
    EXPECT_EQ(open(challenge, page_hmac(c.key, c.label, c.origin, challenge)), 401);
    // A wrong guess used the challenge up.
    EXPECT_EQ(open(challenge, page_hmac(token, "quorvane-page-client", kOrigin, challenge)), 401);
  }
  // The right shape with a correctly computed proof, refused because the application never gave
  // this challenge out.
  const std::string never_issued(64, '9');
  EXPECT_EQ(open(never_issued, page_hmac(token, "quorvane-page-client", kOrigin, never_issued)), 401);
  const std::string challenge = run.ask_challenge()["challenge"].get<std::string>();
  const std::string proof = page_hmac(token, "quorvane-page-client", kOrigin, challenge);
  EXPECT_EQ(open(challenge, proof), 200);
  // Repeats the pair that has just succeeded: success spends a challenge as failure does.
  EXPECT_EQ(open(challenge, proof), 401);

  // Values of another shape, and sessions nobody opened.
  EXPECT_EQ(run.call("POST", "/__shell/session/challenge", R"({"nonce":"ABC"})").status, 400);
  EXPECT_EQ(run.call("POST", "/__shell/session/challenge", fmt::format(R"({{"nonce":"{}","session":"x"}})", kNonce)).status, 400);
  // The challenge is already spent, but the malformed proof is answered first, with 400 instead of
  // 401. Missing fields give 422 on the next line.
  EXPECT_EQ(run.call("POST", "/__shell/session", fmt::format(R"({{"challenge":"{}","proof":"no"}})", challenge)).status, 400);
  EXPECT_EQ(run.call("POST", "/__shell/session", "{}").status, 422);
  // The real token is among these on purpose: it opens nothing when sent in the session header. An
  // empty header value counts as no session.
  for (const std::string& forged : {std::string(64, '0'), token, std::string("")}) {
    EXPECT_EQ(run.with_session("GET", "/api/v1/internal/projects", forged), 401);
  }
}

// A page opened at localhost proves, and is proven to, for that origin: the proofs follow the
// host its requests name, in whatever case they name it.
TEST(PageSessionTest, TheProofsNameTheHostThePageWasServedFrom) {
  AppRun run;
  const std::string& token = run.t.state->local_api_token;
  const std::string localhost = fmt::format("http://localhost:{}", kPort);
  for (const std::string host : {"localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    auto asked = run.call("POST", "/__shell/session/challenge", fmt::format(R"({{"nonce":"{}"}})", kNonce), {}, host);
    ASSERT_EQ(asked.status, 200) << asked.body;
    auto answer = nlohmann::json::parse(asked.body);
    EXPECT_EQ(answer["proof"], page_hmac(token, "quorvane-page-server", localhost, kNonce));
    const std::string challenge = answer["challenge"].get<std::string>();
    // The proof the page at 127.0.0.1 would make is not the one for this origin.
    auto other = run.call("POST", "/__shell/session",
                          fmt::format(R"({{"challenge":"{}","proof":"{}"}})", challenge,
                                      page_hmac(token, "quorvane-page-client", kOrigin, challenge)),
                          {}, host);
    EXPECT_EQ(other.status, 401);
    // The refused attempt spent the first challenge, so the good proof needs a new one, asked for
    // under the same host.
    const std::string fresh = nlohmann::json::parse(run.call("POST", "/__shell/session/challenge",
                                                             fmt::format(R"({{"nonce":"{}"}})", kNonce), {}, host)
                                                        .body)["challenge"];
    auto opened = run.call("POST", "/__shell/session",
                           fmt::format(R"({{"challenge":"{}","proof":"{}"}})", fresh,
                                       page_hmac(token, "quorvane-page-client", localhost, fresh)),
                           {}, host);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string session = nlohmann::json::parse(opened.body)["session"];
    auto known = run.call("POST", "/__shell/session/challenge",
                          fmt::format(R"({{"nonce":"{}","session":"{}"}})", kNonce, app::page_sessions::sha256_hex(session)),
                          {}, host);
    // The proof for a reopened session follows the request's host too, not just the two token
    // proofs.
    EXPECT_EQ(nlohmann::json::parse(known.body)["proof"], page_hmac(session, "quorvane-page-session", localhost, kNonce));
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::page_session
