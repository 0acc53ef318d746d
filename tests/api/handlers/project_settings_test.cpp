/*
 * Exercises reading and writing report_hook_enabled through two pairs of handlers: one takes the
 * project from the path parameter, the other from a ProjectScope attached to the request. The
 * handlers are called directly, without a router, so the helpers ui and agent supply the parameter
 * or scope themselves. Two projects exist in each test, so that a write to one can be checked
 * against the other, and a backdated updated_at reveals whether a row was written.
 */
#include "api/handlers/project_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/project.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::project_settings {
namespace {

using nlohmann::json;
using middleware::project_token::ProjectScope;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = t.state->db->lock();
    a = *db::project::create_project(*conn, "A", "g");
    b = *db::project::create_project(*conn, "B", "g");
    // Timestamps in this fixed-width form sort as text in time order, so a plain string comparison
    // shows a later write.
    ASSERT_TRUE(conn->exec("UPDATE project SET updated_at = '2000-01-01T00:00:00.000Z'"));
  }
  Request ui(std::string method, const std::string& id, std::optional<std::string> body = std::nullopt) {
    Request request;
    request.method = std::move(method);
    request.params.emplace_back("project_id", id);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = *body;
    }
    return request;
  }
  // Clearing the parameters leaves the scope as the only thing that names a project, so "ignored"
  // never reaches a handler.
  Request agent(std::string method, const std::string& scope, std::optional<std::string> body = std::nullopt) {
    Request request = ui(std::move(method), "ignored", std::move(body));
    request.params.clear();
    request.set_extension(ProjectScope{scope});
    return request;
  }
  // Takes the connection lock itself and reads the row afresh. The result is dereferenced
  // unchecked, so the project must still exist.
  db::project::Project stored(const std::string& id) {
    auto conn = t.state->db->lock();
    return *db::project::get_project(*conn, id);
  }

  testing::TestState t;
  db::project::Project a;
  db::project::Project b;
};

TEST_F(SettingsTest, ReadAndWriteThroughTheUserInterfaceRoutes) {
  Request get = ui("GET", a.id);
  Response fresh = get_settings(t.state, get);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"report_hook_enabled":false})");

  for (int round = 0; round < 2; ++round) {  // the same value again still answers and touches the row
    Request put = ui("PUT", a.id, R"({"report_hook_enabled":true,"other":"ignored"})");
    Response written = set_settings(t.state, put);
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, R"({"report_hook_enabled":true})");
    EXPECT_GT(stored(a.id).updated_at, "2000-01-01T00:00:00.000Z");
    // Backdating again lets the second round detect its own write, even though the stored value is
    // already true.
    ASSERT_TRUE(t.state->db->lock()->exec("UPDATE project SET updated_at = '2000-01-01T00:00:00.000Z'"));
  }
  Request again = ui("GET", a.id);
  EXPECT_EQ(get_settings(t.state, again).body, R"({"report_hook_enabled":true})");
  EXPECT_FALSE(stored(b.id).report_hook_enabled);
}

TEST_F(SettingsTest, RefusalsChangeNothing) {
  struct Case {
    std::string body;
    int status;
  };
  // Complete JSON of the wrong shape gives 422, while the truncated last body gives 400. A
  // repeated key is refused instead of letting one of its values win.
  const Case cases[] = {
      {R"({"report_hook_enabled":"true"})", 422},
      {R"({"report_hook_enabled":1})", 422},
      {R"({})", 422},
      {R"({"report_hook_enabled":true,"report_hook_enabled":false})", 422},
      {R"(true)", 422},
      {R"({"report_hook_enabled":)", 400},
  };
  for (const auto& c : cases) {
    Request put = ui("PUT", a.id, c.body);
    EXPECT_EQ(set_settings(t.state, put).status, c.status) << c.body;
    Request put_mcp = agent("PUT", a.id, c.body);
    EXPECT_EQ(set_settings_mcp(t.state, put_mcp).status, c.status) << c.body;
  }
  // The untouched timestamp shows that none of the refused bodies, sent through both write
  // handlers, reached the row.
  EXPECT_EQ(stored(a.id).updated_at, "2000-01-01T00:00:00.000Z");

  Request get = ui("GET", "ghost");
  Response missing = get_settings(t.state, get);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"]["message"], "project not found: ghost");
  // The body is valid here, so the 404 can only come from the unknown project.
  Request put = ui("PUT", "ghost", R"({"report_hook_enabled":true})");
  EXPECT_EQ(set_settings(t.state, put).status, 404);
}

TEST_F(SettingsTest, AgentRoutesActOnTheTokenProjectOnly) {
  Request put = agent("PUT", a.id, R"({"report_hook_enabled":true,"project_id":")" + b.id + R"("})");
  // Both the body and the path parameter now name b while the scope names a; only a may change.
  put.params.emplace_back("project_id", b.id);
  Response written = set_settings_mcp(t.state, put);
  EXPECT_EQ(written.status, 200);
  EXPECT_TRUE(stored(a.id).report_hook_enabled);
  EXPECT_FALSE(stored(b.id).report_hook_enabled);

  Request get = agent("GET", b.id);
  EXPECT_EQ(get_settings_mcp(t.state, get).body, R"({"report_hook_enabled":false})");
  // A project deleted after its token was admitted is simply not found.
  ASSERT_TRUE(db::project::delete_project(*t.state->db->lock(), b.id));
  Request gone = agent("GET", b.id);
  EXPECT_EQ(get_settings_mcp(t.state, gone).status, 404);
}

}  // namespace
}  // namespace quorvane::api::handlers::project_settings
