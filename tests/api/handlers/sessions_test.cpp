/*
 * Checks how a free-text description becomes a session's declared scope, and how the session
 * routes list, summarise and steer sessions. The first two tests call extract_scope directly; the
 * rest send requests through the fixture's router and then often read t.state->sessions, so a
 * refusal is judged by what stayed stored as well as by its status. Sessions are opened first,
 * except where a test shows what happens with none open. The counts in the expected refusals
 * depend on how many sessions were opened before that call, so the order of steps within a test
 * matters.
 */
#include "api/handlers/sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "api/handlers/runtime_fixture.h"
#include "db/registry.h"
#include "db/search.h"
#include "db/workspace.h"

namespace quorvane::api::handlers::sessions {
namespace {

using nlohmann::json;

TEST(ExtractScopeTest, OneWordIsLowerCasedAndAPhraseBecomesASlug) {
  struct Case {
    std::string description;
    std::string scope;
  };
  const std::vector<Case> cases = {
      {"Payments_API", "payments_api"},
      {"!!!", "!!!"},
      {"  Auth/Login  ", "auth/login"},
      {"Fix the login flow!", "fix-the-login-flow"},
      {"--Auth / Login--", "auth-login"},
      {"Auth\tLogin", "auth-login"},
      {"   ", ""},
      {"", ""},
      {"!! ??", ""},
      {"ÉTÉ Über straße", "été-über-straße"},
      {"build 2 APIs", "build-2-apis"},
      // A spacing vowel sign is part of its word, as in the export's file names.
      {"\u0915\u093E\u092E \u0915\u0930\u094B", "\u0915\u093E\u092E-\u0915\u0930\u094B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_scope(c.description), c.scope) << c.description;
  }
}

// The limit counts the hyphens too: "alpha-beta-" is 11 bytes, five of them make 55, and the nine
// bytes of "alpha-bet" fill the 64. The cut may therefore fall inside a word.
TEST(ExtractScopeTest, ALongPhraseIsCutTo64BytesOnACharacterBoundary) {
  std::string words;
  for (int i = 0; i < 20; ++i) words += "alpha beta ";
  std::string scope = extract_scope(words);
  EXPECT_EQ(scope.size(), 64u);
  EXPECT_EQ(scope, std::string("alpha-beta-alpha-beta-alpha-beta-alpha-beta-alpha-beta-alpha-bet"));
  // A two-byte letter across the 64th byte is left out whole.
  std::string accented = std::string(63, 'a') + "é b";
  // The é takes bytes 64 and 65, so keeping it would pass the limit and keeping half of it would
  // leave invalid UTF-8. The " b" behind it makes the text a phrase; a single word is not
  // shortened like this.
  std::string cut = extract_scope(accented);
  EXPECT_EQ(cut, std::string(63, 'a'));
}

// GoogleTest constructs the fixture anew for each TEST_F. The tests rely on starting without open
// sessions, since they compare exact row counts and messages such as "2 sessions are open".
class SessionRoutesTest : public testing::RuntimeRoutesTest {};

// Three sessions are opened: one in "ws", one in "WS" and one in no workspace. A filter that
// ignored case would return two rows for "ws" instead of one.
TEST_F(SessionRoutesTest, ListsLiveSessionsFilteredByWorkspaceByteForByte) {
  // A session takes only a workspace its project is a member of: the two projects are members
  // of "ws" and "WS", two workspaces.
  {
    // The guard lives only in this block, so the registry lock is released before the first
    // request and a handler that needs the same database does not wait on the test.
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(db::registry::register_projects(*registry, {{project, "Alpha"}, {other_project, "Beta"}}));
    ASSERT_TRUE(registry->exec("INSERT INTO workspace (id, name) VALUES ('ws', 'lower'), ('WS', 'upper')"));
    ASSERT_TRUE(db::workspace::add_workspace_project(*registry, "ws", project));
    ASSERT_TRUE(db::workspace::add_workspace_project(*registry, "WS", other_project));
  }
  auto in_ws = body_of(post("/hook/session-start", {{"project_id", project}, {"workspace_id", "ws"}}))["session_id"];
  post("/hook/session-start", {{"project_id", other_project}, {"workspace_id", "WS"}});
  const std::string plain = start_session(other_project);

  auto all = send("GET", "/api/v1/internal/sessions");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(body_of(all).size(), 3u);
  json filtered = body_of(send("GET", "/api/v1/internal/sessions?workspace_id=ws"));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["id"], in_ws);
  // An empty value is still a filter, unlike an absent parameter: it neither lists everything nor
  // matches the session that has no workspace.
  EXPECT_TRUE(body_of(send("GET", "/api/v1/internal/sessions?workspace_id=")).empty());

  // A repeated key is refused outright rather than settled by taking the first or last value. The
  // body is compared as plain text, not as a JSON error.
  auto repeated = send("GET", "/api/v1/internal/sessions?workspace_id=a&workspace_id=b");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `workspace_id`");

  // Ageing the session by an hour is enough to drop it from the list, so the count goes from three
  // to two without the session being closed.
  age_session(plain, std::chrono::seconds(3600));
  EXPECT_EQ(body_of(send("GET", "/api/v1/internal/sessions")).size(), 2u);
}

// The raw body is compared because parsing it would lose the member order, which is alphabetical
// here. A session that has declared nothing shows null for its scope, not an empty string.
TEST_F(SessionRoutesTest, SummaryOfAFreshSessionHasItsSixMembersInOrder) {
  const std::string id = start_session(project);
  ASSERT_EQ(post_tool_use(id, "src/a.rs").status, 200);
  auto response = send("GET", "/api/v1/internal/sessions/" + id + "/events");
  ASSERT_EQ(response.status, 200);
  // The creation time cannot be known beforehand, so it is read from the stored session and
  // spliced into the expected text.
  auto session = t.state->sessions.get_session(id);
  EXPECT_EQ(response.body, R"({"created_at":")" + session->created_at +
                               R"(","declared_scope":null,"injected_node_count":0,"project_id":")" + project +
                               R"(","session_id":")" + id + R"(","touched_files":["src/a.rs"]})");
}

// Seven matching nodes are indexed but five are counted, so the answer reports the capped
// selection and not the number of matches. With five nodes or fewer the cap would go unnoticed.
TEST_F(SessionRoutesTest, DeclareIntentStoresTheScopeAndCountsTheSelection) {
  for (int i = 0; i < 7; ++i) {
    auto made = node(project, fmt::format("Login rule {}", i), "rule", "feature", "login", "login tokens and sessions");
    // The lock is taken after node() has returned and is dropped at the end of each round, so the
    // next node() call never meets a connection this loop still holds.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::search::index_entity(*conn, "context_node", made.id, made.name, made.content));
  }
  const std::string id = start_session(project);
  auto response = post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "Fix login tokens"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, R"({"declared_scope":"fix-login-tokens","resolved_node_count":5,"session_id":")" + id + R"("})");
  EXPECT_EQ(t.state->sessions.get_session(id)->declared_scope, "fix-login-tokens");

  // A blank description is accepted and stored as an empty scope, which differs from the unset
  // scope of a session that never declared. It selects no nodes in a project that has none.
  const std::string empty_project = start_session(other_project);
  json none = body_of(post("/api/v1/internal/sessions/" + empty_project + "/declare-intent", {{"description", "  "}}));
  EXPECT_EQ(none["declared_scope"], "");
  EXPECT_EQ(none["resolved_node_count"], 0);
  EXPECT_EQ(t.state->sessions.get_session(empty_project)->declared_scope, "");

  auto missing = send("POST", "/api/v1/internal/sessions/" + id + "/declare-intent", R"({"text":"x"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `description`"), std::string::npos) << missing.body;
}

// The agent route checks the token's project against the session's project, while the internal
// route at the end accepts the same session without that match. Both sessions exist from the
// start, so the 403 cannot come from an unknown id.
TEST_F(SessionRoutesTest, AnAgentDeclaresIntentOnlyForSessionsOfItsTokensProject) {
  const std::string ours = start_session(project);
  const std::string theirs = start_session(other_project);
  const std::string path = "/api/v1/mcp/sessions/" + theirs + "/declare-intent";

  auto refused = send("POST", path, json{{"description", "steer elsewhere"}}.dump(), "application/json", token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_message(refused), "project token does not match requested project");
  // The optional must still be empty: the project check has to come before the write, or a refused
  // call could leave its scope behind.
  EXPECT_FALSE(t.state->sessions.get_session(theirs)->declared_scope);

  auto own = send("POST", path, json{{"description", "Billing"}}.dump(), "application/json", other_token);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(t.state->sessions.get_session(theirs)->declared_scope, "billing");
  // No token is passed here, so this also relies on the default of send() matching the project of
  // this session.
  auto ours_too = send("POST", "/api/v1/mcp/sessions/" + ours + "/declare-intent", json{{"description", "x"}}.dump());
  EXPECT_EQ(ours_too.status, 200);

  auto unknown = send("POST", "/api/v1/mcp/sessions/nope/declare-intent", json{{"description", "x"}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_message(unknown), "session not found: nope");
  // The user interface may steer any project's session.
  EXPECT_EQ(post("/api/v1/internal/sessions/" + theirs + "/declare-intent", {{"description", "y"}}).status, 200);
}

TEST_F(SessionRoutesTest, AnAgentsDeclarationFindsItsSessionAndAnswersTheContextPointers) {
  for (int i = 0; i < 7; ++i) {
    auto made = node(project, fmt::format("Login rule {}", i), "rule", "feature", "login", "login tokens and sessions");
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::search::index_entity(*conn, "context_node", made.id, made.name, made.content));
  }
  const std::string path = "/api/v1/mcp/sessions/declare-intent";
  // Leaving as_token out makes the call count as coming from the first project, as the project_id
  // check on the started session confirms below.
  auto declare = [&](json body, std::optional<std::string> as_token = std::nullopt) {
    return send("POST", path, body.dump(), "application/json", as_token);
  };

  // No session yet: one is started for the token's project.
  auto first = declare({{"description", "Fix login tokens"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The ordered type keeps members in the order they were sent. The plain json type sorts its
  // keys, so the comparison with the expected key list would pass for any order.
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(first.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"declared_scope", "project_map", "resolved_node_count", "scope_names",
                                            "session_id", "suggested_starts"}));
  EXPECT_EQ(answer["declared_scope"], "fix-login-tokens");
  // The names the agent could declare instead of its own words.
  EXPECT_EQ(answer["scope_names"], nlohmann::ordered_json::array({"login"}));
  // Both forms are kept: the summary holds the description as typed, and the session holds the
  // slug made from it.
  EXPECT_EQ(t.state->sessions.get_session_summary(answer["session_id"])->declared_intent, "Fix login tokens");
  EXPECT_EQ(answer["resolved_node_count"], 5);
  ASSERT_EQ(answer["suggested_starts"].size(), 5u);
  for (const auto& start : answer["suggested_starts"]) EXPECT_EQ(start["graph"], "spec");
  EXPECT_EQ(answer["project_map"]["mode"], "full");
  const std::string started = answer["session_id"];
  EXPECT_EQ(t.state->sessions.get_session(started)->project_id, project);
  EXPECT_EQ(t.state->sessions.get_session(started)->declared_scope, "fix-login-tokens");

  // Without an id (or with an empty one) and without an agent, an open session could be anyone's:
  // refused with the reason, whichever session is newest, and no session's intent changes.
  const std::string newer = start_session(project);
  // This session belongs to the other project and must not be counted. Three are open in total,
  // yet the refusal below speaks of two, the started one and the newer one.
  start_session(other_project);
  for (const json& unnamed : {json{{"description", "billing"}}, json{{"description", "billing"}, {"session_id", ""}}}) {
    auto refused = declare(unnamed);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_message(refused),
              "2 sessions are open in this project and this call names neither its session nor its agent, so this "
              "intent cannot be bound to a session for certain: call quorvane_declare_intent again with session_id "
              "set to the Quorvane session id you were given when your session started");
  }
  // The two sessions show both ways a refused call could do harm: filling in a missing scope, or
  // replacing one that was declared earlier.
  EXPECT_FALSE(t.state->sessions.get_session(newer)->declared_scope);
  EXPECT_EQ(t.state->sessions.get_session(started)->declared_scope, "fix-login-tokens");

  // A named session must be the token project's.
  auto named = declare({{"description", "named"}, {"session_id", started}});
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(t.state->sessions.get_session(started)->declared_scope, "named");
  const std::string theirs = start_session(other_project);
  // The id exists but lies in another project, so the answer is 403; an id that matches no session
  // gets 404 instead.
  auto foreign = declare({{"description", "steer"}, {"session_id", theirs}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_message(foreign), "project token does not match requested project");
  EXPECT_FALSE(t.state->sessions.get_session(theirs)->declared_scope);
  auto unknown = declare({{"description", "x"}, {"session_id", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_message(unknown), "session not found: nope");

  // The other project's token, its sessions open, is refused the same way.
  auto other_refused = declare({{"description", "x"}}, other_token);
  // The other project has two sessions open by now, one opened before the refusals and one for the
  // foreign call. The refusal depends on the token's own project, not on which token is used.
  EXPECT_EQ(other_refused.status, 409) << other_refused.body;
  EXPECT_FALSE(t.state->sessions.get_session(theirs)->declared_scope);
}

// The page's generic MCP entry names no agent: with a Gemini CLI session and then a Claude Code
// session open, its intent lands on neither; with one session open it is refused as well (that
// session may be another agent's), and only where no session is open is one started for it.
TEST_F(SessionRoutesTest, AGenericClientsIntentIsNeverBoundToAnotherAgentsSession) {
  // The part of the key before the colon names the agent. The id is copied out as a string because
  // the parsed body is a temporary that ends with the statement.
  auto start_keyed = [&](const std::string& key) {
    return body_of(post("/hook/session-start", {{"project_id", project}, {"agent_session_id", key}}))["session_id"]
        .get<std::string>();
  };
  auto declare = [&](json body) {
    return send("POST", "/api/v1/mcp/sessions/declare-intent", body.dump(), "application/json");
  };
  const std::string gemini = start_keyed("gemini:g1");
  auto one = declare({{"description", "auth"}});
  EXPECT_EQ(one.status, 409) << one.body;
  // Even a single open session is not taken as the caller's when no agent is named. Only the
  // opening words are compared, which also pins the singular "1 session is".
  EXPECT_TRUE(error_message(one).starts_with("1 session is open in this project and this call names neither"))
      << error_message(one);
  const std::string claude = start_keyed("claude-code:c1");
  auto two = declare({{"description", "auth"}, {"session_id", ""}});
  EXPECT_EQ(two.status, 409) << two.body;
  for (const auto& id : {gemini, claude}) EXPECT_FALSE(t.state->sessions.get_session(id)->declared_scope) << id;
  // Named, it is bound where it says.
  auto named = declare({{"description", "auth"}, {"session_id", claude}});
  // Naming the session settles the doubt even though the call still names no agent, and the other
  // session stays untouched.
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(t.state->sessions.get_session(claude)->declared_scope, "auth");
  EXPECT_FALSE(t.state->sessions.get_session(gemini)->declared_scope);
}

// Two terminals of one agent in one project: neither intent may land on the other's session.
TEST_F(SessionRoutesTest, TwoSessionsOfOneAgentEachDeclareTheirOwnIntentAndNeverAGuessedOne) {
  // The request is built by hand because it needs the X-Quorvane-Agent header, which the send()
  // calls in these tests do not pass. Together with the token it narrows the candidates to one
  // agent's sessions in one project.
  auto declare_as = [&](const std::string& agent, const json& body) {
    api::Request request;
    request.method = "POST";
    request.full_path = request.path = "/api/v1/mcp/sessions/declare-intent";
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
    request.headers.add("X-Quorvane-Project-Token", token);
    request.headers.add("X-Quorvane-Agent", agent);
    request.headers.add("Content-Type", "application/json");
    request.body = body.dump();
    return app(request);
  };
  auto start_keyed = [&](const std::string& key) {
    return body_of(post("/hook/session-start", {{"project_id", project}, {"agent_session_id", key}}))["session_id"]
        .get<std::string>();
  };
  const std::string a = start_keyed("claude-code:terminal-a");
  // One session of the agent: it is the caller's.
  auto only = declare_as("claude-code", {{"description", "auth login"}});
  // The declaration carries no session id, yet it is accepted: the agent header leaves exactly one
  // candidate. The same call becomes ambiguous once the second terminal is open.
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(body_of(only)["session_id"], a);

  const std::string b = start_keyed("claude-code:terminal-b");
  // A third session is open, but it belongs to another agent, so the refusal below counts two and
  // not three.
  const std::string codex = start_keyed("codex:c1");
  auto ambiguous = declare_as("claude-code", {{"description", "billing"}});
  EXPECT_EQ(ambiguous.status, 409) << ambiguous.body;
  EXPECT_EQ(error_message(ambiguous),
            "2 claude-code sessions are open in this project, so this intent cannot be bound without your session "
            "id: call quorvane_declare_intent again with session_id set to the Quorvane session id you were given "
            "when your session started");
  EXPECT_EQ(t.state->sessions.get_session(a)->declared_scope, "auth-login");
  EXPECT_FALSE(t.state->sessions.get_session(b)->declared_scope);

  // Each names its own and gets its own.
  ASSERT_EQ(declare_as("claude-code", {{"description", "billing"}, {"session_id", b}}).status, 200);
  // A later declaration replaces the earlier scope: this session goes from "auth-login" to
  // "auth-tokens", while the other terminal keeps "billing".
  ASSERT_EQ(declare_as("claude-code", {{"description", "auth tokens"}, {"session_id", a}}).status, 200);
  EXPECT_EQ(t.state->sessions.get_session(a)->declared_scope, "auth-tokens");
  EXPECT_EQ(t.state->sessions.get_session(b)->declared_scope, "billing");
  // Another agent with one session is not ambiguous.
  auto other = declare_as("codex", {{"description", "search"}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(body_of(other)["session_id"], codex);
}

TEST_F(SessionRoutesTest, AScopeOverTheCapIsRefusedOnEveryRoute) {
  const std::string id = start_session(project);
  // A valid scope is stored first so that the last check can tell a refusal that changes nothing
  // from one that clears or overwrites it.
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "auth"}}).status, 200);
  // One byte over the cap, and without a space, since a phrase would be cut to 64 bytes and could
  // never reach the limit.
  const std::string one_long_word(session::kMaxDeclaredScopeBytes + 1, 'a');
  // The third call names neither session nor agent while one is open, which would otherwise earn a
  // 409. It gets 400, so the length is checked before a session is looked for.
  std::vector<api::Response> refused = {
      post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", one_long_word}}),
      send("POST", "/api/v1/mcp/sessions/" + id + "/declare-intent", json{{"description", one_long_word}}.dump()),
      send("POST", "/api/v1/mcp/sessions/declare-intent", json{{"description", one_long_word}}.dump()),
  };
  for (const auto& response : refused) {
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_EQ(error_message(response),
              "description is a single word of more than 4096 bytes: describe the work in words separated by spaces");
  }
  EXPECT_EQ(t.state->sessions.get_session(id)->declared_scope, "auth");
}

}  // namespace
}  // namespace quorvane::api::handlers::sessions
