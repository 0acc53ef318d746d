#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "api/handlers/linked_project_handler.h"
#include "api/handlers/workspace_fixture.h"
#include "context_engine/resolver.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/phase.h"
#include "db/project_link.h"
#include "db/shared_node.h"

namespace quorvane::api {
namespace {

using nlohmann::json;

// Alpha and Beta are members of W; Gamma belongs to a workspace of its own.
class LinkRoutesTest : public testing::WorkspaceRoutesFixture {
 protected:
  void SetUp() override {
    alpha = project("Alpha");
    beta = project("Beta");
    gamma = project("Gamma");
    w = workspace("W");
    join(w, alpha);
    join(w, beta);
  }

  json link(const Created& source, const Created& target, const std::string& level, const std::string& direction) {
    Response created = desk("POST", "/workspaces/" + w + "/links",
                            json{{"source_project_id", source.id},
                                 {"target_project_id", target.id},
                                 {"coupling_level", level},
                                 {"direction", direction}});
    EXPECT_EQ(created.status, 201) << created.body;
    return body_of(created);
  }
  db::context_node::ContextNode node(const Created& owner, const std::string& name, const std::string& content) {
    auto conn = t.state->db->lock();
    auto created = db::context_node::create_context_node(
        *conn, {.project_id = owner.id, .name = name, .type = "rule", .scope_level = "project", .scope_name = "",
                .content = content});
    EXPECT_TRUE(created) << created.error();
    return created.value_or(db::context_node::ContextNode{});
  }
  int64_t link_count() {
    auto registry = t.state->registry_db->lock();
    return registry->query_int64("SELECT COUNT(*) FROM project_link").value_or(-1);
  }

  Created alpha, beta, gamma;
  std::string w;
};

TEST_F(LinkRoutesTest, TheUserInterfaceCreatesChangesAndDeletesLinks) {
  Response created = desk("POST", "/workspaces/" + w + "/links",
                          json{{"source_project_id", alpha.id}, {"target_project_id", beta.id}, {"coupling_level", nullptr}});
  ASSERT_EQ(created.status, 201) << created.body;
  json l = body_of(created);
  EXPECT_EQ(l["coupling_level"], "awareness");
  EXPECT_EQ(l["direction"], "bi");
  EXPECT_EQ(l["created_by"], "user");
  const std::string id = l["id"];

  Response changed = desk("PUT", "/links/" + id, json{{"direction", "uni"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body_of(changed)["coupling_level"], "awareness");
  EXPECT_EQ(body_of(changed)["direction"], "uni");
  Response bad = desk("PUT", "/links/" + id, json{{"coupling_level", "total"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(message_of(bad).starts_with("database error: ")) << bad.body;
  EXPECT_EQ(body_of(desk("GET", "/workspaces/" + w + "/links"))[0]["coupling_level"], "awareness");
  EXPECT_EQ(desk("POST", "/workspaces/" + w + "/links", json{{"source_project_id", alpha.id}}).status, 422);

  EXPECT_EQ(desk("DELETE", "/links/" + id).status, 204);
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Response missing = desk(method, "/links/" + id, std::string(method) == "PUT" ? std::optional<json>(json::object())
                                                                                 : std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(message_of(missing), "project link not found: " + id);
  }
  EXPECT_EQ(body_of(desk("GET", "/workspaces/" + w + "/links")), json::array());
}

TEST_F(LinkRoutesTest, AnAgentLinksOnlyItselfToAMemberAtAwarenessAndAsAnAgent) {
  link(beta, gamma, "read", "bi");  // between others, still listed to members
  Response made = agent(alpha, "POST", "/workspaces/" + w + "/links",
                        json{{"source_project_id", alpha.id}, {"target_project_id", beta.id}, {"created_by", "user"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(body_of(made)["coupling_level"], "awareness");
  EXPECT_EQ(body_of(made)["created_by"], "agent");
  EXPECT_EQ(body_of(made)["direction"], "bi");

  struct Case {
    const char* label;
    std::string workspace;
    json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"read level", w, json{{"source_project_id", alpha.id}, {"target_project_id", beta.id}, {"coupling_level", "read"}},
       "an agent may only create awareness links"},
      {"governance level", w,
       json{{"source_project_id", alpha.id}, {"target_project_id", beta.id}, {"coupling_level", "governance"}},
       "an agent may only create awareness links"},
      {"another source", w, json{{"source_project_id", beta.id}, {"target_project_id", alpha.id}},
       "link source must be the calling project"},
      {"target outside", w, json{{"source_project_id", alpha.id}, {"target_project_id", gamma.id}},
       "target project " + gamma.id + " is not a member of workspace " + w},
      {"target unregistered", w, json{{"source_project_id", alpha.id}, {"target_project_id", "ghost"}},
       "target project ghost is not a member of workspace " + w},
      {"foreign workspace", "elsewhere", json{{"source_project_id", alpha.id}, {"target_project_id", beta.id}},
       "project " + alpha.id + " is not a member of workspace elsewhere"},
  };
  const int64_t before = link_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response refused = agent(alpha, "POST", "/workspaces/" + c.workspace + "/links", c.body);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(message_of(refused), c.message);
  }
  EXPECT_EQ(link_count(), before);

  Response listed = agent(alpha, "GET", "/workspaces/" + w + "/links");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body_of(listed).size(), 2u);
}

TEST_F(LinkRoutesTest, AttachingCopiesTheNodeAndItsContentReachesMemberAgents) {
  const json governs = link(alpha, beta, "governance", "bi");
  const std::string link_id = governs["id"];
  auto rule = node(alpha, "Error handling", "Return results; never throw across modules.");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha.id, "src/**", rule.id));
  }
  // Beta's agent is at work before the node is shared.
  Response started = send("POST", "/hook/session-start", json{{"project_id", beta.id}, {"workspace_id", w}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string session = body_of(started)["session_id"];

  Response missing = desk("POST", "/links/" + link_id + "/shared-nodes",
                          json{{"context_node_id", rule.id}, {"source_project_id", beta.id}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message_of(missing), "context node " + rule.id + " not found in project " + beta.id);
  Response attached = desk("POST", "/links/" + link_id + "/shared-nodes",
                           json{{"context_node_id", rule.id}, {"source_project_id", alpha.id}});
  ASSERT_EQ(attached.status, 201) << attached.body;
  EXPECT_EQ(body_of(attached), (json{{"link_id", link_id}, {"context_node_id", rule.id}, {"source_project_id", alpha.id}}));
  {
    auto registry = t.state->registry_db->lock();
    auto stored = db::shared_node::list_shared_nodes_with_content(*registry, link_id);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().node_name, "Error handling");
    EXPECT_EQ(stored->front().node_type, "rule");
    EXPECT_EQ(stored->front().content, "Return results; never throw across modules.");
  }

  Response delivered = send("POST", "/hook/pre-tool-use",
                            json{{"session_id", session}, {"tool", "Edit"}, {"target", "src/lib.cpp"}});
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_NE(body_of(delivered)["context"].get<std::string>().find(context_engine::resolver::envelope(
                rule.id, "rule", "Return results; never throw across modules.")),
            std::string::npos)
      << delivered.body;

  // Members of the link's workspace read the shares; others are refused.
  Response listed = agent(beta, "GET", "/links/" + link_id + "/shared-nodes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body_of(listed).size(), 1u);
  Response outsider = agent(gamma, "GET", "/links/" + link_id + "/shared-nodes");
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(message_of(outsider), "project " + gamma.id + " is not a member of the workspace owning link " + link_id);
  Response no_link = agent(beta, "GET", "/links/nope/shared-nodes");
  EXPECT_EQ(no_link.status, 404);
  EXPECT_EQ(message_of(no_link), "project link not found: nope");

  EXPECT_EQ(desk("DELETE", "/links/" + link_id + "/shared-nodes/" + rule.id).status, 204);
  EXPECT_EQ(desk("DELETE", "/links/" + link_id + "/shared-nodes/" + rule.id).status, 204);
  EXPECT_EQ(body_of(desk("GET", "/links/" + link_id + "/shared-nodes")), json::array());
}

// A shared node is the source node as it is now, in every linked agent's session: an edit
// reaches the next session, a deactivated or deleted source is no longer handed out, and
// attaching again refreshes the share's own label.
TEST_F(LinkRoutesTest, ASharedNodeFollowsItsSourceIntoTheLinkedProjectsHookOutput) {
  const json governs = link(alpha, beta, "governance", "bi");
  const std::string link_id = governs["id"];
  auto rule = node(alpha, "Error handling", "Return results; never throw across modules.");
  auto other = node(alpha, "Logging", "Log ids, never tokens.");
  for (const auto& shared : {rule, other}) {
    ASSERT_EQ(desk("POST", "/links/" + link_id + "/shared-nodes",
                   json{{"context_node_id", shared.id}, {"source_project_id", alpha.id}})
                  .status,
              201);
  }
  auto beta_context = [&] {
    Response started = send("POST", "/hook/session-start", json{{"project_id", beta.id}, {"workspace_id", w}});
    EXPECT_EQ(started.status, 200) << started.body;
    return body_of(started)["context"].get<std::string>();
  };
  using context_engine::resolver::envelope;
  std::string context = beta_context();
  EXPECT_NE(context.find(envelope(rule.id, "rule", "Return results; never throw across modules.")), std::string::npos)
      << context;
  EXPECT_NE(context.find(envelope(other.id, "rule", "Log ids, never tokens.")), std::string::npos) << context;

  // The source is edited through the API: the linked project's next session gets the new text.
  Response edited = desk("PUT", "/context-nodes/" + rule.id, json{{"content", "Return results everywhere."}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  context = beta_context();
  EXPECT_NE(context.find(envelope(rule.id, "rule", "Return results everywhere.")), std::string::npos) << context;
  EXPECT_EQ(context.find("never throw across modules"), std::string::npos) << context;

  // Deactivated, then deleted: no longer injected.
  ASSERT_EQ(desk("PUT", "/context-nodes/" + other.id, json{{"active", false}}).status, 200);
  EXPECT_EQ(beta_context().find("Log ids, never tokens."), std::string::npos);
  ASSERT_EQ(desk("DELETE", "/context-nodes/" + rule.id).status, 204);
  context = beta_context();
  EXPECT_EQ(context.find("Return results"), std::string::npos) << context;
  // Nor listed as shared, to the user or to an agent, nor in the linked project's view; the
  // share of the node still there stays.
  auto shared_ids = [](const json& shares) {
    std::vector<std::string> ids;
    for (const auto& share : shares) ids.push_back(share["context_node_id"]);
    return ids;
  };
  for (const Response& listed : {desk("GET", "/links/" + link_id + "/shared-nodes"),
                                 agent(beta, "GET", "/links/" + link_id + "/shared-nodes")}) {
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(shared_ids(body_of(listed)), std::vector<std::string>{other.id}) << listed.body;
  }
  Response view = agent(beta, "GET", "/workspaces/" + w + "/linked-projects/" + alpha.id + "/context");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(shared_ids(body_of(view)["data"]["shared_governance_nodes"]), std::vector<std::string>{other.id});

  // Re-attaching the reactivated node refreshes what the share stores for it.
  ASSERT_TRUE(db::context_node::update_context_node(*t.state->db->lock(), other.id,
                                                    {.name = "Logging v2", .active = true}));
  ASSERT_EQ(desk("POST", "/links/" + link_id + "/shared-nodes",
                 json{{"context_node_id", other.id}, {"source_project_id", alpha.id}})
                .status,
            201);
  {
    auto registry = t.state->registry_db->lock();
    auto stored = db::shared_node::list_shared_nodes_with_content(*registry, link_id);
    ASSERT_TRUE(stored) << stored.error();
    bool found = false;
    for (const auto& share : *stored) {
      if (share.context_node_id != other.id) continue;
      found = true;
      EXPECT_EQ(share.node_name, "Logging v2");
    }
    EXPECT_TRUE(found);
  }
  EXPECT_NE(beta_context().find(envelope(other.id, "rule", "Log ids, never tokens.")), std::string::npos);
}

// A session start may name any workspace id; the project gets only a workspace it belongs to.
TEST_F(LinkRoutesTest, ASessionStartNamingAForeignWorkspaceGetsNoneOfItsNodes) {
  ASSERT_EQ(desk("POST", "/workspaces/" + w + "/context-nodes", json{{"content", "Members use tabs"}}).status, 201);
  const json governs = link(alpha, beta, "governance", "bi");
  auto rule = node(alpha, "Error handling", "Alpha and Beta only.");
  ASSERT_EQ(desk("POST", "/links/" + governs["id"].get<std::string>() + "/shared-nodes",
                 json{{"context_node_id", rule.id}, {"source_project_id", alpha.id}})
                .status,
            201);

  Response member = send("POST", "/hook/session-start", json{{"project_id", beta.id}, {"workspace_id", w}});
  ASSERT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(body_of(member)["workspace_id"], w);
  EXPECT_NE(body_of(member)["context"].get<std::string>().find("Members use tabs"), std::string::npos);

  // Gamma is no member of W: naming it gives Gamma neither W's nodes nor its links' shares.
  Response foreign = send("POST", "/hook/session-start", json{{"project_id", gamma.id}, {"workspace_id", w}});
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  const json body = body_of(foreign);
  EXPECT_NE(body["workspace_id"], w);
  const std::string context = body["context"].is_string() ? body["context"].get<std::string>() : std::string();
  EXPECT_EQ(context.find("Members use tabs"), std::string::npos) << context;
  EXPECT_EQ(context.find("Alpha and Beta only."), std::string::npos) << context;
  EXPECT_FALSE(t.state->sessions.get_session(body["session_id"].get<std::string>())->workspace_id == w);
}

// Agents' hook commands name no workspace: a session keyed by the agent's own id takes its
// project's workspace when that workspace or a governance link has something to add, and stays
// on the project alone otherwise.
TEST_F(LinkRoutesTest, AgentSessionsWithoutAWorkspaceStillReceiveSharedContext) {
  auto rule = node(alpha, "Error handling", "Return results; never throw across modules.");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha.id, "src/**", rule.id));
  }
  auto start = [&](const Created& project, const std::string& key) {
    Response started =
        send("POST", "/hook/session-start", json{{"project_id", project.id}, {"agent_session_id", key}});
    EXPECT_EQ(started.status, 200) << started.body;
    return body_of(started);
  };
  auto edit = [&](const Created& project, const std::string& key) {
    Response answered = send("POST", "/hook/pre-tool-use",
                             json{{"project_id", project.id}, {"agent_session_id", key}, {"tool", "Edit"},
                                  {"target", "src/lib.cpp"}});
    EXPECT_EQ(answered.status, 200) << answered.body;
    return body_of(answered)["context"].is_string() ? body_of(answered)["context"].get<std::string>() : std::string();
  };
  const std::string shared = context_engine::resolver::envelope(rule.id, "rule", rule.content);

  // Nothing shared yet: the session is the project's alone.
  EXPECT_TRUE(start(beta, "claude-code:before")["workspace_id"].is_null());

  const json governs = link(alpha, beta, "governance", "bi");
  ASSERT_EQ(desk("POST", "/links/" + governs["id"].get<std::string>() + "/shared-nodes",
                 json{{"context_node_id", rule.id}, {"source_project_id", alpha.id}})
                .status,
            201);
  // Shares are not scoped: a session delivers them at its start, once.
  json after = start(beta, "claude-code:after");
  EXPECT_EQ(after["workspace_id"], w);
  EXPECT_NE(after["context"].get<std::string>().find(shared), std::string::npos) << after.dump();
  EXPECT_EQ(edit(beta, "claude-code:after").find(shared), std::string::npos);
  // A key the application has not seen (it restarted) starts its session the same way.
  EXPECT_NE(edit(beta, "codex:unseen").find(shared), std::string::npos);

  // A workspace context node alone is enough too, for a member without links.
  Created delta = project("Delta");
  std::string v = workspace("V");
  join(v, delta);
  EXPECT_TRUE(start(delta, "gemini:1")["workspace_id"].is_null());
  ASSERT_EQ(desk("POST", "/workspaces/" + v + "/context-nodes", json{{"content", "Use tabs"}}).status, 201);
  json started = start(delta, "gemini:2");
  EXPECT_EQ(started["workspace_id"], v);
  EXPECT_NE(started["context"].get<std::string>().find("Use tabs"), std::string::npos) << started.dump();
}

TEST_F(LinkRoutesTest, TheLinkedViewGrowsWithTheCouplingLevel) {
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::phase::create_phase(*conn, {.project_id = beta.id, .name = "Build", .phase_order = 1}));
    ASSERT_TRUE(db::decision::create_decision(*conn, {.project_id = beta.id, .decision = "Use SQLite", .made_by = "user"}));
  }
  auto shared = node(beta, "Naming", "snake_case");
  struct Case {
    const char* level;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"awareness", {"goal_statement", "name", "tech_stack"}},
      {"dependency", {"goal_statement", "name", "phases", "tech_stack"}},
      {"read", {"constraints", "context_nodes", "decisions", "goal_statement", "name", "phases", "tech_stack"}},
      {"governance",
       {"constraints", "context_nodes", "decisions", "goal_statement", "name", "phases", "shared_governance_nodes",
        "tech_stack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const json l = link(beta, alpha, c.level, "bi");
    if (std::string(c.level) == "governance") {
      ASSERT_EQ(desk("POST", "/links/" + l["id"].get<std::string>() + "/shared-nodes",
                     json{{"context_node_id", shared.id}, {"source_project_id", beta.id}})
                    .status,
                201);
    }
    Response view = agent(alpha, "GET", "/workspaces/" + w + "/linked-projects/" + beta.id + "/context");
    ASSERT_EQ(view.status, 200) << view.body;
    json body = body_of(view);
    EXPECT_EQ(body["coupling_level"], c.level);
    EXPECT_EQ(body["project_id"], beta.id);
    EXPECT_EQ(body["project_name"], "Beta");
    std::vector<std::string> keys;
    for (const auto& [key, value] : body["data"].items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(body["data"]["tech_stack"], "{}");
    if (body["data"].contains("phases")) {
      EXPECT_EQ(body["data"]["phases"], (json::array({{{"name", "Build"}, {"phase_order", 1}, {"status", "pending"}}})));
    }
    if (body["data"].contains("decisions")) {
      EXPECT_EQ(body["data"]["constraints"], "[]");
      EXPECT_EQ(body["data"]["decisions"][0]["decision"], "Use SQLite");
      // Nodes made within one second order by their random ids: find the shared one by content.
      const json& nodes = body["data"]["context_nodes"];
      EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const json& n) { return n["content"] == "snake_case"; }))
          << nodes.dump();
    }
    if (body["data"].contains("shared_governance_nodes")) {
      EXPECT_EQ(body["data"]["shared_governance_nodes"],
                (json::array({{{"context_node_id", shared.id}, {"link_id", l["id"]}, {"source_project_id", beta.id}}})));
    }
    // Only the oldest qualifying link counts: remove this one before the next level.
    ASSERT_EQ(desk("DELETE", "/links/" + l["id"].get<std::string>()).status, 204);
  }
}

TEST_F(LinkRoutesTest, TheLinkedViewFollowsDirectionAndMembership) {
  link(beta, alpha, "read", "uni");
  Response refused = agent(alpha, "GET", "/workspaces/" + w + "/linked-projects/" + beta.id + "/context");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(message_of(refused), "no link grants " + alpha.id + " access to " + beta.id);
  Response granted = agent(beta, "GET", "/workspaces/" + w + "/linked-projects/" + alpha.id + "/context");
  EXPECT_EQ(granted.status, 200) << granted.body;
  Response self = agent(beta, "GET", "/workspaces/" + w + "/linked-projects/" + beta.id + "/context");
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(message_of(self), "cannot fetch linked context for the calling project itself");

  // Once Alpha leaves the workspace the link no longer opens it.
  ASSERT_EQ(desk("DELETE", "/workspaces/" + w + "/projects/" + alpha.id).status, 204);
  Response left = agent(beta, "GET", "/workspaces/" + w + "/linked-projects/" + alpha.id + "/context");
  EXPECT_EQ(left.status, 403);
  EXPECT_EQ(message_of(left), "target project " + alpha.id + " is not a co-member of workspace " + w);
}

TEST(CouplingRankTest, RanksTheFourLevelsExactly) {
  using handlers::linked_project_handler::coupling_rank;
  const std::pair<const char*, int> cases[] = {{"awareness", 1}, {"dependency", 2}, {"read", 3},
                                               {"governance", 3}, {"Read", 0},      {"", 0}};
  for (const auto& [level, rank] : cases) EXPECT_EQ(coupling_rank(level), rank) << level;
}

}  // namespace
}  // namespace quorvane::api
