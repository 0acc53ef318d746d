// The Markdown mirror as the application writes it: every project, phase, task, hook and
// decision write through the routes, with the follow-ups wired as at start-up, rewrites its
// files in the project's own folder under the data folder's .quorvane.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/routes.h"
#include "app/state.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the whole router in process, with no socket: each test builds a request, hands it to
// `app`, then reads the files that appeared under the test's data folder. gtest makes a new
// fixture for each test, so projects and mirrors don't carry over.
class MirrorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Same address and port as the Host header that `send` adds to each request; change them
    // together.
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    t.state->followup_steps.store(nullptr);  // every step as the application runs it
  }

  // The default header carries an empty value because a default argument can't read the member
  // `t`. Passing a list replaces the default altogether, so a caller that gives a project token
  // sends no local token.
  Response send(std::string method, std::string path, std::optional<json> body = std::nullopt,
                std::vector<std::pair<std::string, std::string>> headers = {{"X-Quorvane-Local-Token", ""}}) {
    Request request;
    request.method = std::move(method);
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    for (auto& [name, value] : headers) {
      // The local token's name alone decides here: its value is replaced by the state's token,
      // while other headers go out as given.
      request.headers.add(name, name == "X-Quorvane-Local-Token" ? t.state->local_api_token : value);
    }
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    return app(request);
  }
  json created(std::string path, const json& body) {
    // A failed write is reported with its path and body but doesn't stop the test, since gtest's
    // ASSERT macros can't be used in a function that returns a value. The non-throwing parse then
    // gives a discarded value for a body that isn't JSON.
    Response response = send("POST", "/api/v1/internal" + path, body);
    EXPECT_EQ(response.status, 201) << path << ": " << response.body;
    return json::parse(response.body, nullptr, false);
  }
  // The mirror folder of project `id` (the one made first when none is named).
  fs::path folder(const std::string& id = "") { return t.dir / ".quorvane/projects" / (id.empty() ? first_id : id); }
  // Reads in binary so that line endings are compared as written. A missing file reads as an empty
  // string, which fails the prefix and content checks rather than throwing.
  std::string mirror(const std::string& name, const std::string& id = "") {
    std::ifstream in(folder(id) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TestState t;
  // Must be set before `folder` or `mirror` is called without an id; while it is empty the path
  // ends at the projects folder itself.
  std::string first_id;
  App app;
};

TEST_F(MirrorRoutesTest, EveryGovernanceWriteRewritesItsMirrorFiles) {
  const json project = created("/project", {{"name", "Alpha"}, {"goal_statement", "ship"}});
  const std::string id = project["id"];
  first_id = id;
  // A project write rewrites all five writers' files.
  EXPECT_TRUE(mirror("project.md").starts_with("# Alpha\n\n## Goal\n\nship\n\n"));
  // With nothing recorded the file still exists and holds a placeholder, so the whole text can be
  // compared.
  EXPECT_EQ(mirror("decisions.md"), "# Decision Log\n\n_No decisions recorded yet._\n");
  EXPECT_EQ(mirror("hooks.md"), "# Hooks\n\n_No hooks defined._\n");
  // The project's goal is mirrored as a spec node of its own.
  EXPECT_TRUE(mirror("context-nodes.md").starts_with("# Context Nodes\n\n## project\n\n### Project Goal [spec]\n\nship\n"));
  EXPECT_TRUE(fs::is_directory(folder() / "phases"));

  // The file name joins the order, padded to two digits, and the name in lower case with " & "
  // reduced to one hyphen: 3 and "Data Model & API" give 03-data-model-api.md.
  const json phase = created("/phase", {{"project_id", id}, {"name", "Data Model & API"}, {"phase_order", 3}});
  EXPECT_NE(mirror("phases/03-data-model-api.md").find("_No tasks yet._"), std::string::npos);
  // The pipe in the spec would split the Markdown table cell, so the mirror must write it with one
  // backslash before it; the C++ literal below doubles that backslash.
  created("/task", {{"phase_id", phase["id"]}, {"name", "Schema"}, {"spec", "tables|indexes"}});
  EXPECT_NE(mirror("phases/03-data-model-api.md").find("| Schema | backlog | tables\\|indexes |\n"), std::string::npos);

  created("/hook", {{"project_id", id}, {"name", "guard"}, {"trigger_event", "pre_tool_use"}, {"action", "lint"}});
  EXPECT_NE(mirror("hooks.md").find("## pre_tool_use\n"), std::string::npos);

  const json decision = created("/decision", {{"project_id", id}, {"decision", "Use SQLite"}, {"rationale", "embedded"}});
  EXPECT_TRUE(mirror("decisions.md").starts_with("# Decision Log\n\n## Use SQLite\n\n- **Rationale**: embedded\n"));

  // Sends the name alone; the new heading shows that an update, like a creation, rewrites
  // project.md.
  Response renamed = send("PUT", "/api/v1/internal/project/" + id, json{{"name", "Beta"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(mirror("project.md").starts_with("# Beta\n"));

  // Context writes leave the mirror as it was.
  const std::string nodes_before = mirror("context-nodes.md");
  // `created` expects a 201, so an unchanged file afterwards means the write succeeded without
  // touching the mirror, not that it was refused.
  created("/context-nodes", {{"project_id", id},
                             {"name", "Style"},
                             {"type", "rule"},
                             {"scope_level", "project"},
                             {"scope_name", ""},
                             {"content", "tabs"}});
  EXPECT_EQ(mirror("context-nodes.md"), nodes_before);

  // Deleting the sole decision must bring the placeholder back, which a mirror that merely
  // appended entries would not do.
  Response deleted = send("DELETE", "/api/v1/internal/decision/" + decision["id"].get<std::string>());
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(mirror("decisions.md"), "# Decision Log\n\n_No decisions recorded yet._\n");
  EXPECT_EQ(send("GET", "/api/v1/internal/decision/" + decision["id"].get<std::string>()).status, 404);

  // Only the mirror's files live there: no temporary file stays behind.
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. The iterator doesn't descend, so `phases`
  // counts as one name whatever it holds.
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"context-nodes.md", "decisions.md", "hooks.md", "phases", "project.md"}));
}

// Two projects written in turn: each keeps its own mirror, whichever was written last.
TEST_F(MirrorRoutesTest, EachProjectKeepsItsOwnMirror) {
  const std::string alpha = created("/project", {{"name", "Alpha"}, {"goal_statement", "a"}})["id"];
  const std::string beta = created("/project", {{"name", "Beta"}, {"goal_statement", "b"}})["id"];
  // Writes alternate between the projects and both phases have order 1, so a mirror that followed
  // the latest write or shared a folder would mix up their files.
  created("/phase", {{"project_id", alpha}, {"name", "Start"}, {"phase_order", 1}});
  created("/decision", {{"project_id", alpha}, {"decision", "Use SQLite"}, {"rationale", "embedded"}});
  created("/phase", {{"project_id", beta}, {"name", "Other"}, {"phase_order", 1}});
  created("/hook", {{"project_id", beta}, {"name", "guard"}, {"trigger_event", "pre_tool_use"}, {"action", "lint"}});
  // The last write is to beta, yet alpha's files are checked first below and must still show
  // alpha's own name, decision and empty hooks.
  ASSERT_EQ(send("PUT", "/api/v1/internal/project/" + beta, json{{"name", "Beta two"}}).status, 200);

  EXPECT_TRUE(mirror("project.md", alpha).starts_with("# Alpha\n")) << mirror("project.md", alpha);
  EXPECT_TRUE(mirror("project.md", beta).starts_with("# Beta two\n"));
  EXPECT_TRUE(mirror("decisions.md", alpha).starts_with("# Decision Log\n\n## Use SQLite\n"));
  EXPECT_EQ(mirror("decisions.md", beta), "# Decision Log\n\n_No decisions recorded yet._\n");
  EXPECT_EQ(mirror("hooks.md", alpha), "# Hooks\n\n_No hooks defined._\n");
  EXPECT_NE(mirror("hooks.md", beta).find("## pre_tool_use\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder(alpha) / "phases/01-start.md"));
  EXPECT_FALSE(fs::exists(folder(alpha) / "phases/01-other.md"));
  EXPECT_TRUE(fs::exists(folder(beta) / "phases/01-other.md"));
  EXPECT_FALSE(fs::exists(folder(beta) / "phases/01-start.md"));
  // Nothing may be written directly under .quorvane, where two projects would overwrite each
  // other.
  EXPECT_FALSE(fs::exists(t.dir / ".quorvane/project.md")) << "no shared mirror";
}

TEST_F(MirrorRoutesTest, TheAgentRouteRecordsOnlyForTheTokensProject) {
  const json alpha = created("/project", {{"name", "Alpha"}, {"goal_statement", "g"}});
  const json beta = created("/project", {{"name", "Beta"}, {"goal_statement", "g"}});
  // This list replaces the default headers, so the agent requests rest on alpha's project token
  // alone.
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Quorvane-Project-Token", alpha["mcp_token"]}};
  // The token is valid but belongs to alpha while the body names beta, hence 403 rather than 401.
  Response foreign = send("POST", "/api/v1/mcp/decision",
                          json{{"project_id", beta["id"]}, {"decision", "d"}, {"rationale", "r"}}, token);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json::parse(foreign.body)["error"]["message"], "project token does not match requested project");

  Response own = send("POST", "/api/v1/mcp/decision",
                      json{{"project_id", alpha["id"]}, {"decision", "d"}, {"rationale", "r"}}, token);
  ASSERT_EQ(own.status, 201) << own.body;
  // The path names no project: the token selects it. One entry means alpha's own write was kept
  // and the refused one was not filed under alpha.
  Response listed = send("GET", "/api/v1/mcp/project/decisions", std::nullopt, token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body)["data"].size(), 1u);
  // Beta's list is read through the internal route with the local token, to show that the refused
  // write left nothing there either.
  Response beta_list = send("GET", "/api/v1/internal/project/" + beta["id"].get<std::string>() + "/decisions");
  EXPECT_TRUE(json::parse(beta_list.body)["data"].empty());
}

}  // namespace
}  // namespace quorvane::api
