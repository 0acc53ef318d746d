#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "api/middleware/local_token.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/shared_connection.h"
#include "support/log_capture.h"

namespace quorvane::api::middleware {
namespace {

using quorvane::testing::LogCapture;

const std::string kLocalToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kProjectToken = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
const std::string kOtherToken = "1111222233334444555566667777888899990000aaaabbbbccccddddeeeeffff";

app::StateHandle make_test_state() {
  app::state::AppStateInit init;
  init.db = *db::Connection::open_read_write(":memory:");
  init.version_db = *db::Connection::open_read_write(":memory:");
  init.local_api_token = kLocalToken;
  auto state = app::state::make_state(std::move(init)).state;
  auto conn = state->db->lock();
  EXPECT_TRUE(
      conn->exec("CREATE TABLE project (id TEXT PRIMARY KEY, mcp_token TEXT NOT NULL DEFAULT '');"
                 "INSERT INTO project VALUES ('p1', '" +
                 kProjectToken +
                 "');"
                 "INSERT INTO project VALUES ('p2', '" +
                 kOtherToken +
                 "');"
                 "INSERT INTO project VALUES ('p3', '');"));
  return state;
}

Request request_with(std::vector<std::pair<std::string, std::string>> headers, std::string path = "/project/phases") {
  Request request;
  request.method = "GET";
  request.path = std::move(path);
  request.full_path = "/api/v1/mcp" + request.path;
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

// The rest of the chain: records that it ran and what scope it saw.
struct Downstream {
  bool called = false;
  std::optional<std::string> scope;
  Next next() {
    return [this](Request& request) {
      called = true;
      if (auto* found = request.extension<project_token::ProjectScope>()) scope = found->project_id;
      return Response::json(200, nlohmann::json{{"ok", true}});
    };
  }
};

TEST(LocalTokenGuardTest, AdmitsOnlyTheExactToken) {
  auto state = make_test_state();
  std::string high_byte = kLocalToken;
  high_byte.back() = '\x80';
  std::string wrong_last = kLocalToken;
  wrong_last.back() = '0';
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
  };
  const Case cases[] = {
      {"exact", {{"X-Quorvane-Local-Token", kLocalToken}}, true},
      {"lower-case header name", {{"x-quorvane-local-token", kLocalToken}}, true},
      {"first of repeated headers counts",
       {{"X-Quorvane-Local-Token", kLocalToken}, {"X-Quorvane-Local-Token", "x"}},
       true},
      {"first of repeated headers is wrong",
       {{"X-Quorvane-Local-Token", "x"}, {"X-Quorvane-Local-Token", kLocalToken}},
       false},
      {"missing", {}, false},
      {"empty", {{"X-Quorvane-Local-Token", ""}}, false},
      {"trailing space", {{"X-Quorvane-Local-Token", kLocalToken + " "}}, false},
      {"byte 0x80 at the same length", {{"X-Quorvane-Local-Token", high_byte}}, false},
      {"last character differs", {{"X-Quorvane-Local-Token", wrong_last}}, false},
      {"prefix", {{"X-Quorvane-Local-Token", kLocalToken.substr(0, 63)}}, false},
      {"upper case",
       {{"X-Quorvane-Local-Token", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"}},
       false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Downstream downstream;
    Request request = request_with(c.headers);
    Response response = local_token::require_local_token(state, request, downstream.next());
    EXPECT_EQ(downstream.called, c.admitted) << c.name;
    if (c.admitted) {
      EXPECT_EQ(response.status, 200) << c.name;
    } else {
      EXPECT_EQ(response.status, 401) << c.name;
      EXPECT_EQ(response.body, R"({"error":"missing_or_invalid_local_token","message":"send the local token (~/.quorvane/local-api.token) in the X-Quorvane-Local-Token header"})") << c.name;
      EXPECT_EQ(response.headers.get("content-type"), "application/json");
    }
    EXPECT_TRUE(logs.records().empty()) << c.name;
  }
}

// The page's requests are a person's: what they run takes the database locks in the user's turn;
// a request on the local token itself (a script's, an agent's tool) does not.
TEST(LocalTokenGuardTest, APageSessionsRequestRunsInTheUsersTurn) {
  auto state = make_test_state();
  const auto session = state->page_sessions.open_session();
  ASSERT_TRUE(session);
  for (const auto& [header, value, user] :
       {std::tuple{std::string(local_token::kPageSessionHeader), *session, true},
        std::tuple{std::string(local_token::kLocalTokenHeader), kLocalToken, false}}) {
    SCOPED_TRACE(header);
    std::optional<bool> seen;
    Request request = request_with({{header, value}});
    Response response = local_token::require_local_token(state, request, [&](Request&) {
      seen = db::UserTurn::active();
      return Response::json(200, nlohmann::json{{"ok", true}});
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(seen, std::optional<bool>(user));
    EXPECT_FALSE(db::UserTurn::active()) << "the turn ends with the request";
  }
}

TEST(ProjectTokenGuardTest, RefusesUnusableOrUnknownTokens) {
  auto state = make_test_state();
  std::string high_byte = kProjectToken;
  high_byte[3] = '\xC3';
  std::string upper = kProjectToken;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code;
  };
  const Case cases[] = {
      {"missing", {}, "missing_project_token"},
      // The project whose token column is still empty can never be reached.
      {"empty", {{"X-Quorvane-Project-Token", ""}}, "missing_project_token"},
      {"byte above 0x7f", {{"X-Quorvane-Project-Token", high_byte}}, "missing_project_token"},
      {"trailing space is not trimmed", {{"X-Quorvane-Project-Token", kProjectToken + " "}}, "invalid_project_token"},
      {"upper case", {{"X-Quorvane-Project-Token", upper}}, "invalid_project_token"},
      {"unknown", {{"X-Quorvane-Project-Token", "abc"}}, "invalid_project_token"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Downstream downstream;
    Request request = request_with(c.headers);
    Response response = project_token::require_project_token(state, request, downstream.next());
    EXPECT_FALSE(downstream.called) << c.name;
    EXPECT_EQ(response.status, 401) << c.name;
    EXPECT_EQ(response.body, R"({"error":")" + c.code + R"("})") << c.name;

    const char* message =
        c.code == "missing_project_token" ? "missing X-Quorvane-Project-Token" : "token did not match any project";
    auto events = logs.find(message);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].field("route"), "/project/phases");
    // No token material of any length is logged.
    EXPECT_FALSE(events[0].has_field("token_prefix"));
    if (!c.headers.empty() && !c.headers[0].second.empty()) {
      std::string prefix = c.headers[0].second.substr(0, 6);
      for (const auto& record : logs.records()) {
        for (const auto& field : record.fields) EXPECT_EQ(field.value.dump().find(prefix), std::string::npos) << c.name;
      }
    }
  }
}

TEST(ProjectTokenGuardTest, AttachesTheHoldersScopeWhateverThePathNames) {
  auto state = make_test_state();
  LogCapture logs;
  Downstream downstream;
  Request request = request_with({{"x-quorvane-project-token", kProjectToken}}, "/project/p2/phases?project_id=p2");
  request.set_extension(project_token::ProjectScope{"p2"});  // an earlier value is replaced
  Response response = project_token::require_project_token(state, request, downstream.next());
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(downstream.called);
  EXPECT_EQ(downstream.scope, "p1");
  auto ok = logs.find("mcp.auth.ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].level, logging::Level::Debug);
  EXPECT_EQ(ok[0].field("project_id"), "p1");
}

TEST(ProjectTokenGuardTest, ReleasesTheDatabaseBeforeTheHandlerRuns) {
  auto state = make_test_state();
  Request request = request_with({{"X-Quorvane-Project-Token", kOtherToken}});
  bool handler_used_db = false;
  Response response = project_token::require_project_token(state, request, [&](Request&) {
    // Would deadlock if the guard still held the main database.
    auto conn = state->db->lock();
    handler_used_db = conn->query_exists("SELECT 1 FROM project").value_or(false);
    return Response::empty(204);
  });
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(handler_used_db);
}

TEST(ProjectTokenGuardTest, RotationTakesEffectAtTheNextRequest) {
  auto state = make_test_state();
  const std::string rotated = "ffffeeeeddddccccbbbbaaaa99998888ffffeeeeddddccccbbbbaaaa99998888";
  ASSERT_TRUE(state->db->lock()->execute("UPDATE project SET mcp_token = ?1 WHERE id = 'p1'", rotated));

  Request old_request = request_with({{"X-Quorvane-Project-Token", kProjectToken}});
  Downstream old_downstream;
  Response old_response = project_token::require_project_token(state, old_request, old_downstream.next());
  EXPECT_EQ(old_response.body, R"({"error":"invalid_project_token"})");
  EXPECT_FALSE(old_downstream.called);

  Request new_request = request_with({{"X-Quorvane-Project-Token", rotated}});
  Downstream new_downstream;
  project_token::require_project_token(state, new_request, new_downstream.next());
  EXPECT_EQ(new_downstream.scope, "p1");
}

TEST(ProjectTokenGuardTest, LookupFailureAnswersAsUnknownToken) {
  auto state = make_test_state();
  ASSERT_TRUE(state->db->lock()->exec("DROP TABLE project"));
  Request request = request_with({{"X-Quorvane-Project-Token", kProjectToken}});
  Downstream downstream;
  Response response = project_token::require_project_token(state, request, downstream.next());
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, R"({"error":"invalid_project_token"})");
  EXPECT_FALSE(downstream.called);
}

}  // namespace
}  // namespace quorvane::api::middleware
