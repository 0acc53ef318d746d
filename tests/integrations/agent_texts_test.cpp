// Every text written for an agent names only tools the MCP server offers: a tool name the agent
// cannot call sends it looking for something that is not there.
#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "db/context_node.h"
#include "db/project.h"
#include "hook_install/emitters.h"
#include "integrations/hook_templates.h"
#include "integrations/session_digest.h"
#include "mcp_server/tools.h"
#include "support/test_state.h"

namespace quorvane::integrations {
namespace {

// Every "quorvane_..." word of the text.
std::set<std::string> tool_names_in(const std::string& text) {
  std::set<std::string> names;
  re2::StringPiece input(text);
  std::string name;
  while (RE2::FindAndConsume(&input, R"((quorvane_[a-z_]+))", &name)) names.insert(name);
  return names;
}

// A digest with every part that names a tool: the curated line, a cut architecture overview,
// full and condensed decisions with the count of those not shown, and the closing paragraph.
std::string full_digest() {
  testing::TestState t;
  auto conn = t.state->db->lock();
  auto project = db::project::create_project(*conn, "Texts", "goal", std::nullopt, "{}", "[]");
  EXPECT_TRUE(project);
  EXPECT_TRUE(db::context_node::upsert_architecture_overview(*conn, project->id, std::string(1501, 'o')));
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO decision_log (project_id, decision, rationale, made_by, created_at) VALUES (?1, ?2, ?3, 'user', ?4)",
        project->id, fmt::format("Decision {:03}. More", i), std::string(190, 'r'),
        fmt::format("2025-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60)));
  }
  auto digest = session_digest::build_session_digest(*conn, project->id);
  EXPECT_TRUE(digest);
  return digest ? *digest : std::string();
}

TEST(AgentTextsTest, NameOnlyTheToolsTheMcpServerOffers) {
  std::set<std::string> offered;
  for (const auto& spec : mcp_server::tool_specs()) offered.insert(spec.name);
  ASSERT_EQ(offered.size(), 8u);

  InstallContext every_event{"p1", "/r", "t", {}, 1, "/opt/q/binaries/quorvane-hook"};
  for (const char* event : {"session_start", "user_prompt_submit", "pre_tool_use", "post_tool_use", "pre_compact",
                            "stop", "pre_shell_execution", "made_up"}) {
    every_event.hooks.push_back({event});
  }
  db::hook::Hook active;
  active.trigger_event = "stop";
  active.action = "x";
  active.active = true;
  auto steps = hook_install::emitters::dispatch(hook_install::emitters::AgentId::Antigravity, {active}, "",
                                                {"p1", "/r", "/opt/q/binaries/quorvane-hook"});
  ASSERT_TRUE(steps);

  const std::pair<std::string, std::string> texts[] = {
      {"Cursor rules block", hook_templates::cursor::render_rules_block(every_event)},
      {"Cursor rules frontmatter", std::string(hook_templates::cursor::kRulesFrontmatter)},
      {"prompt instruction", std::string(hook_templates::instruction::kUserPromptInstruction)},
      {"session-start placeholder", std::string(hook_templates::instruction::kSessionStartPlaceholder)},
      {"AGENTS.md steps", steps->merged_content},
      {"session digest", full_digest()},
  };
  std::set<std::string> named;
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    for (const auto& name : tool_names_in(text)) {
      EXPECT_TRUE(offered.contains(name)) << name << " is no tool of the MCP server";
      named.insert(name);
    }
  }
  // Between them the texts point the agent at every tool there is.
  EXPECT_EQ(named, offered);
}

}  // namespace
}  // namespace quorvane::integrations
