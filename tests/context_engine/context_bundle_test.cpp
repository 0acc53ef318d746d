/*
 * Checks how nodes are chosen for a scope and grouped into rules, specs and standards. The first
 * tests need no database: they feed hand-made nodes to the matching and to build_context_bundle,
 * then look at the JSON form. The last test stores a random graph and uses build_context_bundle
 * over the whole project as the measure for read_context_bundle. The table of matching cases
 * therefore underpins the comparison at the end.
 */
#include "context_engine/context_bundle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/graph_fixture.h"

namespace quorvane::context_engine::context_bundle {
namespace {

using db::context_node::ContextNode;

ContextNode make_node(std::string id, std::string type, std::string scope_level, std::string scope_name,
                      bool active = true) {
  ContextNode node;
  node.id = std::move(id);
  node.project_id = "p";
  node.name = node.id;
  node.type = std::move(type);
  node.scope_level = std::move(scope_level);
  node.scope_name = std::move(scope_name);
  node.active = active;
  return node;
}

std::vector<std::string> ids(const std::vector<ContextNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.id);
  return out;
}

TEST(ContextBundleTest, ScopeMatchingTakesTheScopeAndItsAncestorsOnly) {
  struct Case {
    std::string scope_level, scope_name, scope;
    bool applies;
  };
  // A name applies when it equals the scope or is followed in it by a dash. "auth" fits
  // "auth-login" but not "authz", and "auth-log" fails on "auth-login-form" because an "i"
  // follows. The empty name obeys the same rule, so it fits "" and "-x" but not "auth".
  const std::vector<Case> cases = {
      {"project", "", "auth-login", true},
      {"project", "billing", "auth", true},  // project level applies whatever its name
      {"project", "", "", true},
      {"domain", "auth", "auth", true},
      {"domain", "auth", "auth-login", true},
      {"domain", "auth", "auth-login-form", true},
      {"feature", "auth-login", "auth-login-form", true},
      {"feature", "auth-login", "auth-login", true},
      {"domain", "auth", "authz", false},
      {"feature", "auth-login", "auth", false},  // the reverse direction does not apply
      {"feature", "auth-logins", "auth-login", false},
      {"domain", "Auth", "auth-login", false},  // case-sensitive
      {"domain", "auth-log", "auth-login-form", false},
      {"domain", "login", "auth-login", false},
      {"domain", "", "", true},
      {"domain", "", "-x", true},
      {"domain", "", "auth", false},
      {"domain", "auth", "auth-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope_level + " '" + c.scope_name + "' for scope '" + c.scope + "'");
    EXPECT_EQ(applies_to_scope(c.scope_level, c.scope_name, c.scope), c.applies);
    // Runs the same case through the bundle, so the predicate and the grouping cannot drift apart.
    auto bundle = build_context_bundle({make_node("n", "rule", c.scope_level, c.scope_name)}, c.scope);
    EXPECT_EQ(bundle.rules.size(), c.applies ? 1u : 0u);
  }
}

TEST(ContextBundleTest, GroupsActiveNodesByTypeKeepingTheirOrder) {
  // The types are interleaved so that each list has to keep the input order by itself. The
  // inactive nodes and the one of an unlisted type would match the scope, so they can only be
  // dropped for those reasons.
  const std::vector<ContextNode> nodes = {
      make_node("spec-1", "spec", "domain", "auth"),
      make_node("rule-1", "rule", "project", ""),
      make_node("inactive-project-rule", "rule", "project", "", false),
      make_node("standard-1", "standard", "feature", "auth-login"),
      make_node("spec-2", "spec", "project", ""),
      make_node("other-type", "guideline", "project", ""),
      make_node("inactive-spec", "spec", "domain", "auth", false),
      make_node("rule-2", "rule", "domain", "auth"),
      make_node("unrelated", "rule", "domain", "billing"),
  };
  auto bundle = build_context_bundle(nodes, "auth-login");
  EXPECT_EQ(ids(bundle.rules), (std::vector<std::string>{"rule-1", "rule-2"}));
  EXPECT_EQ(ids(bundle.specs), (std::vector<std::string>{"spec-1", "spec-2"}));
  EXPECT_EQ(ids(bundle.standards), (std::vector<std::string>{"standard-1"}));
  // Copies: the nodes come back whole.
  EXPECT_EQ(bundle.specs.front(), nodes.front());

  EXPECT_EQ(build_context_bundle({}, "auth"), ContextBundle{});
}

TEST(ContextBundleTest, JsonFormHasTheThreeListsInOrder) {
  ContextBundle bundle;
  bundle.specs.push_back(make_node("s", "spec", "project", ""));
  // ordered_json writes keys in insertion order, which makes the comparison of the text's start
  // and end meaningful; a plain json object would sort them.
  const std::string text = nlohmann::ordered_json(bundle).dump();
  EXPECT_TRUE(text.starts_with(R"({"rules":[],"specs":[{"id":"s",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"standards":[]})")) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["specs"][0]["scope_level"], "project");
  EXPECT_TRUE(parsed["specs"][0]["phase_id"].is_null());
}

class ReadContextBundleTest : public testing::GraphTest {};

TEST_F(ReadContextBundleTest, ReadingOnlyTheCandidatesAnswersWhatTheWholeProjectAnswers) {
  std::mt19937 random(5);
  const std::vector<std::string> names = {"", "auth", "auth-login", "auth-login-form", "authz", "auth-log", "-", "a-b",
                                          "x"};
  const std::vector<std::string> levels = {"project", "domain", "feature"};
  const std::vector<std::string> types = {"rule", "spec", "standard"};
  for (int i = 0; i < 200; ++i) {
    // Multiples of 7 go to the other project: 29 of the 200 nodes, leaving 171 in the one that is
    // read. The few names repeat often, so scopes have several candidates.
    auto n = node("n" + std::to_string(i), i % 7 ? "p1" : "p2", levels[random() % 3], names[random() % names.size()],
                  types[random() % 3]);
    if (random() % 4 == 0) {
      // About a quarter of the nodes are switched off, to check that the narrower read filters
      // them like the full build does.
      ASSERT_TRUE(db::context_node::update_context_node(conn, n.id, {.active = false}));
    }
  }
  // Twice kMaxScopeParts dashes give a scope with more dash-separated parts than that constant,
  // and the answer must still equal the full build.
  std::string many_parts(2 * kMaxScopeParts, '-');
  const std::vector<std::string> scopes = {"auth-login-form", "auth", "auth-log", "authz", "", "-", "-x", "a-b-c",
                                           "file:x", "nothing", many_parts};
  const auto all = db::context_node::list_context_nodes(conn, "p1");
  ASSERT_TRUE(all);
  for (const auto& scope : scopes) {
    auto read = read_context_bundle(conn, "p1", scope);
    ASSERT_TRUE(read) << read.error();
    // Equality covers the order within each list too, so the candidate read has to return nodes in
    // the order of the project listing.
    EXPECT_EQ(*read, build_context_bundle(*all, scope)) << "scope '" << scope << "'";
  }
  ContextBundle project_wide;
  for (const auto& n : *all) {
    if (n.active && n.scope_level == "project") add_by_type(project_wide, n);
  }
  // With the last argument true, only active project-level nodes are expected.
  auto read = read_context_bundle(conn, "p1", "ignored", true);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, project_wide);
}

}  // namespace
}  // namespace quorvane::context_engine::context_bundle
