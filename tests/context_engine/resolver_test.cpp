/*
 * Tests how a scope string becomes a bundle of rules, specs and standards. A "file:" scope first
 * finds nodes through file mappings and goes on with the scopes of those nodes; other text is
 * taken as a scope name. Either way the matching feature, domain and project nodes follow, then
 * direct depends_on neighbours in both directions. The fixture's resolve runs collect_raw_bundle
 * for tests of membership and order, while resolve_context_bundle is called directly where wrapped
 * contents, logging or failure matter.
 */
#include "context_engine/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "support/log_capture.h"

namespace quorvane::context_engine::resolver {
namespace {

using db::context_node::ContextNode;

std::vector<std::string> names(const std::vector<ContextNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

class ResolverTest : public testing::GraphTest {
 protected:
  // Nodes get increasing creation times, so "oldest first" is the order they are added here.
  ContextNode add(const std::string& name, const std::string& level, const std::string& scope,
                  const std::string& type = "rule", bool active = true) {
    auto n = node(name, "p1", level, scope, type, name + " body");
    // Nodes and edges share one counter, so creation order holds across both tables. It fills the
    // seconds field, so a test can add at most 59 rows before the timestamps stop being valid
    // times.
    set_created_at("context_node", n.id, fmt::format("2024-01-01T00:00:{:02}.000Z", ++clock));
    // The row is switched off only after creation; the returned copy predates that update, so rely
    // on its id and not on its active field.
    if (!active) { EXPECT_TRUE(db::context_node::update_context_node(conn, n.id, {.active = false})); }
    return n;
  }
  void map(const ContextNode& n, const std::string& glob) {
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", glob, n.id));
  }
  void edge(const ContextNode& from, const ContextNode& to, const std::string& relationship = "depends_on") {
    auto e = db::context_edge::create_context_edge(conn, from.id, to.id, relationship);
    ASSERT_TRUE(e) << e.error();
    set_created_at("context_edge", e->id, fmt::format("2024-01-01T00:00:{:02}.000Z", ++clock));
  }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty bundle lets the caller's comparisons go on.
  ContextBundle resolve(const std::string& scope) {
    auto bundle = collect_raw_bundle(conn, "p1", scope);
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle ? *bundle : ContextBundle{};
  }
  int clock = 0;
};

TEST_F(ResolverTest, FileScopeCollectsGoverningHierarchyProjectAndOneDependencyHop) {
  auto login = add("login rule", "feature", "auth-login");
  auto login_spec = add("login spec", "feature", "auth-login", "spec");
  auto domain = add("auth rule", "domain", "auth");
  auto project_std = add("project standard", "project", "", "standard");
  add("retired project rule", "project", "", "rule", false);
  add("billing rule", "domain", "billing");
  auto into = add("points at login", "domain", "payments");
  auto out_of = add("login depends on it", "feature", "crypto-hash", "spec");
  auto two_hops = add("two hops away", "domain", "ops");
  auto related = add("only related", "domain", "misc");
  auto inactive_dep = add("inactive dependency", "domain", "legacy", "rule", false);
  // Only this rule is mapped. Its scope, auth-login, brings in the login spec, and the part before
  // the hyphen, auth, brings in the domain rule.
  map(login, "src/auth/**");
  edge(into, login);       // reverse direction comes in
  edge(login, out_of);     // forward direction comes in
  edge(two_hops, into);    // two hops: stays out
  edge(login, related, "related_to");
  edge(domain, inactive_dep);

  auto bundle = resolve("file:src/auth/login.ts");
  // Order follows the stage that found a node: the governing node, the hierarchy, then neighbours.
  // An inactive neighbour stays out even when a depends_on edge leads to it.
  EXPECT_EQ(names(bundle.rules), (std::vector<std::string>{"login rule", "auth rule", "points at login"}));
  EXPECT_EQ(names(bundle.specs), (std::vector<std::string>{"login spec", "login depends on it"}));
  EXPECT_EQ(names(bundle.standards), (std::vector<std::string>{"project standard"}));
  (void)login_spec;
  (void)project_std;
}

TEST_F(ResolverTest, ScopeFormsAndInactiveGoverningNodes) {
  auto retired = add("retired signup", "feature", "auth-signup", "rule", false);
  add("signup spec", "feature", "auth-signup", "spec");
  add("auth rule", "domain", "auth");
  add("feature named auth", "feature", "auth");
  add("empty domain", "domain", "");
  add("project rule", "project", "");
  map(retired, "src/auth/signup.ts");
  // The glob equals the whole scope text, so looking "FILE:src/x" up among the mappings would
  // reach the retired node and bring in "auth rule". Its absence shows that the prefix is matched
  // by case.
  map(retired, "FILE:src/x");

  struct Case {
    std::string scope;
    std::vector<std::string> rules, specs;
  };
  // A scope name is used whole for features and up to its hyphen for domains: "auth" matches at
  // both levels, "auth-signup" gives the domain auth, and "-x" gives an empty domain.
  const std::vector<Case> cases = {
      // The inactive governing node is absent, its scope's hierarchy present.
      {"file:src/auth/signup.ts", {"auth rule", "project rule"}, {"signup spec"}},
      {"FILE:src/x", {"project rule"}, {}},                  // not a file scope: a scope name
      {"File:x", {"project rule"}, {}},
      {"file", {"project rule"}, {}},                        // shorter than the prefix
      {"file:", {"project rule"}, {}},                       // a file scope with an empty path
      {"auth", {"auth rule", "feature named auth", "project rule"}, {}},
      {"-x", {"empty domain", "project rule"}, {}},
      {"auth-signup", {"auth rule", "project rule"}, {"signup spec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto bundle = resolve(c.scope);
    auto rules = names(bundle.rules);
    std::sort(rules.begin(), rules.end());
    auto expected = c.rules;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rules, expected);
    EXPECT_EQ(names(bundle.specs), c.specs);
  }
  // Order inside a list: feature nodes before domain nodes before project nodes.
  EXPECT_EQ(names(resolve("auth").rules), (std::vector<std::string>{"feature named auth", "auth rule", "project rule"}));
}

TEST_F(ResolverTest, ANodeReachedTwiceKeepsItsFirstPositionAndMissingNeighboursAreSkipped) {
  auto feature = add("feature", "feature", "auth-login");
  auto domain = add("domain", "domain", "auth");
  edge(domain, feature);  // the feature node is also a hop neighbour of the domain node
  auto doomed = add("doomed", "domain", "gone");
  edge(feature, doomed);
  // The neighbour's row disappears while its edge stays, as after a delete outside the schema.
  ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF"));
  // Foreign keys must be off by now, or the schema could refuse the delete or remove the edge with
  // it, leaving no dangling edge to skip.
  ASSERT_TRUE(conn.execute("DELETE FROM context_node WHERE id = ?1", doomed.id));
  // An edge into another project's node does not carry that node into this bundle.
  auto elsewhere = node("other project's rule", "p2", "project", "");
  edge(feature, elsewhere);
  auto bundle = resolve("auth-login");
  EXPECT_EQ(names(bundle.rules), (std::vector<std::string>{"feature", "domain"}));
}

TEST_F(ResolverTest, ContentsAreWrappedUnescapedAndNothingIsInventedForAnEmptyProject) {
  testing::LogCapture logs;
  auto empty = resolve_context_bundle(conn, "p2", "file:a.ts");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty() && empty->specs.empty() && empty->standards.empty());
  auto complete = logs.find("context resolution complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("nodes_collected"), "0");

  auto quoted = node("q", "p1", "project", "", "spec", "say \"hi\" <b>\nline two");
  // Empty content still gets its wrapper: the newline after the opening tag and the one before the
  // closing tag leave a blank line between them.
  auto blank = node("blank", "p1", "project", "", "rule", "");
  auto bundle = resolve_context_bundle(conn, "p1", "anything");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->specs.size(), 1u);
  EXPECT_EQ(bundle->specs[0].content, "<quorvane_user_context source=\"" + quoted.id +
                                          "\" type=\"spec\">\nsay \"hi\" <b>\nline two\n</quorvane_user_context>");
  ASSERT_EQ(bundle->rules.size(), 1u);
  EXPECT_EQ(bundle->rules[0].content,
            "<quorvane_user_context source=\"" + blank.id + "\" type=\"rule\">\n\n</quorvane_user_context>");
  EXPECT_EQ(bundle->rules[0].name, "blank");  // every other field as stored
}

TEST_F(ResolverTest, AFailedReadEndsTheResolution) {
  add("project rule", "project", "");
  // The scope's own nodes can still be read; only the neighbour step loses its table. The call
  // fails as a whole and does not return a bundle without dependencies.
  ASSERT_TRUE(conn.exec("DROP TABLE context_edge"));
  EXPECT_FALSE(resolve_context_bundle(conn, "p1", "auth"));
}

}  // namespace
}  // namespace quorvane::context_engine::resolver
