#include "context_engine/drift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"

namespace quorvane::context_engine::drift {
namespace {

class DriftTest : public testing::GraphTest {
 protected:
  struct Scoped {
    std::string level, name;
  };
  // A fresh project per case: nodes mapped to their own folders, plus optional edges.
  std::string project() {
    const std::string id = fmt::format("case{}", ++projects);
    EXPECT_TRUE(conn.execute("INSERT INTO project (id, name, goal_statement) VALUES (?1, ?1, 'g')", id));
    return id;
  }
  db::context_node::ContextNode mapped(const std::string& project_id, const Scoped& scope, bool active = true) {
    auto n = node(scope.name.empty() ? "project" : scope.name, project_id, scope.level, scope.name);
    if (!active) { EXPECT_TRUE(db::context_node::update_context_node(conn, n.id, {.active = false})); }
    const std::string folder = scope.name.empty() ? "root" : scope.name;
    EXPECT_TRUE(db::file_mapping::create_file_mapping(conn, project_id, folder + "/**", n.id));
    return n;
  }
  int projects = 0;
};

TEST_F(DriftTest, LevelsByDeclaredScopeGoverningNodesAndEdges) {
  struct Case {
    std::string name;
    std::string declared;
    std::vector<Scoped> governing;  // every one maps the file "shared/x.ts" too
    std::optional<std::string> seed_edge;  // relationship between a node scoped `declared` and billing
    std::string path;
    DriftLevel expected;
  };
  const std::vector<Case> cases = {
      {"same scope", "auth-login", {{"feature", "auth-login"}}, {}, "auth-login/a.ts", DriftLevel::Low},
      {"sibling without edge", "auth-login", {{"feature", "auth-signup"}}, {}, "auth-signup/a.ts", DriftLevel::High},
      {"depends_on to the domain", "auth-login", {{"feature", "billing-invoices"}}, "depends_on",
       "billing-invoices/a.ts", DriftLevel::Medium},
      {"related_to is no connection", "auth-login", {{"feature", "billing-invoices"}}, "related_to",
       "billing-invoices/a.ts", DriftLevel::High},
      {"parent domain declared", "auth", {{"feature", "auth-signup"}}, {}, "auth-signup/a.ts", DriftLevel::Low},
      {"unmapped file", "auth-login", {{"feature", "auth-login"}}, {}, "elsewhere/a.ts", DriftLevel::High},
      {"project-level node", "auth-login", {{"project", ""}, {"feature", "zeta"}}, {}, "shared/x.ts", DriftLevel::Low},
      {"lowest level wins", "auth-login", {{"feature", "zeta"}, {"feature", "billing"}, {"feature", "auth-login"}},
       "depends_on", "shared/x.ts", DriftLevel::Low},
      {"medium over high", "auth-login", {{"feature", "zeta"}, {"feature", "billing-x"}}, "depends_on", "shared/x.ts",
       DriftLevel::Medium},
      {"case differs", "Auth-Login", {{"feature", "auth-login"}}, {}, "auth-login/a.ts", DriftLevel::High},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project();
    for (const auto& g : c.governing) {
      auto n = mapped(p, g);
      ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, p, "shared/**", n.id));
    }
    if (c.seed_edge) {
      auto seed = node("seed", p, "feature", c.declared);
      auto billing = node("billing", p, "domain", "billing");
      ASSERT_TRUE(db::context_edge::create_context_edge(conn, billing.id, seed.id, *c.seed_edge));
    }
    auto level = score_drift(conn, p, c.declared, c.path);
    ASSERT_TRUE(level) << level.error();
    EXPECT_EQ(*level, c.expected);
  }
}

TEST_F(DriftTest, SeedsAreTheDeclaredScopeAndDomainNodesOfItsDomain) {
  const auto p = project();
  auto domain_seed = node("auth domain", p, "domain", "auth");
  auto feature_auth = node("auth feature", p, "feature", "auth");  // feature level: no seed for auth-login
  auto billing = node("billing", p, "feature", "billing-x");
  auto ops = node("ops", p, "feature", "ops-y");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, domain_seed.id, billing.id, "depends_on"));
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, feature_auth.id, ops.id, "depends_on"));
  auto connected = collect_connected_scopes(conn, p, "auth-login");
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(*connected, (std::set<std::string>{"billing-x"}));
  // An inactive governing node counts like an active one.
  mapped(p, {"feature", "auth-login"}, false);
  EXPECT_EQ(score_drift(conn, p, "auth-login", "auth-login/z.ts").value(), DriftLevel::Low);
  EXPECT_EQ(derive_domain("auth-login-form"), "auth");
  EXPECT_EQ(derive_domain("auth"), "auth");
  EXPECT_EQ(derive_domain("-x"), "");
}

TEST_F(DriftTest, AFailedReadIsReturned) {
  const auto p = project();
  mapped(p, {"feature", "zeta"});
  ASSERT_TRUE(conn.exec("DROP TABLE context_edge"));
  // The connection search needs edges only when a seed exists.
  node("seed", p, "feature", "auth-login");
  EXPECT_FALSE(score_drift(conn, p, "auth-login", "zeta/a.ts"));
}

// An intent in the user's words covers what its words name: a file, a folder, a scope.
TEST(IntentCoversTest, TheWordsNameFilesFoldersAndScopes) {
  const std::vector<GoverningScope> parser = {{"feature", "parser-core"}};
  struct Case {
    std::string intent;
    std::string file;
    std::vector<GoverningScope> governing;
    bool covered;
  };
  const Case cases[] = {
      {"fix the parser in src/parse.ts", "src/parse.ts", {}, true},
      {"fix `parse.ts`.", "src/parse.ts", {}, true},
      {"look at ./src/parse.ts, then stop", "src/parse.ts", {}, true},
      {"tidy src/util/", "src/util/strings.ts", {}, true},
      {"tidy the util folder", "src/util/strings.ts", {}, true},
      {"Parser work", "lib/p.ts", parser, true},          // the scope's domain, any case
      {"parser-core", "lib/p.ts", parser, true},
      {"fix the parser in src/parse.ts", "src/util.ts", {{"feature", "util"}}, false},
      {"fix parse.ts", "src/reparse.ts", {}, false},      // a path's end only after a "/"
      {"tidy src/util", "src/utility.ts", {}, false},
      {"the", "src/the.ts", {}, false},                  // a plain word names no file
      {"", "src/parse.ts", {}, false},
      {"project wide", "a.ts", {{"project", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_covers(c.intent, c.file, c.governing), c.covered) << c.intent << " / " << c.file;
}

TEST_F(DriftTest, TheProjectsScopeNamesAreWhatAnAgentCanDeclare) {
  const auto p = project();
  EXPECT_EQ(project_scope_names(conn, p).value(), std::vector<std::string>{});
  node("a", p, "feature", "auth-login");
  node("b", p, "domain", "auth-login");
  node("c", p, "feature", "billing");
  node("d", p, "project", "");
  const auto names = project_scope_names(conn, p).value();
  EXPECT_EQ(names, (std::vector<std::string>{"auth-login", "billing"}));
  for (const auto& [declared, known] : std::vector<std::pair<std::string, bool>>{
           {"auth-login", true}, {"auth", true}, {"billing", true}, {"fix-the-login", false}, {"", false}}) {
    EXPECT_EQ(is_scope_name(declared, names), known) << declared;
  }
  // A declared scope is a name, or the part before a name's first "-": names that sort between a
  // domain and its "-" names ("auth+x") or just after them ("auth.z", "authz") do not hide them.
  const std::vector<std::string> sorted = {"a",      "auth",  "auth+x",       "auth-login",
                                           "auth.z", "authz", "billing-core", "billing2"};
  ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  const std::vector<std::pair<std::string, bool>> declared_cases = {
      {"a", true},       {"auth", true},      {"auth-login", true}, {"auth-log", false}, {"authz", true},
      {"billing", true}, {"billing-", false}, {"bill", false},      {"billing2", true},  {"aut", false},
      {"zzz", false},    {"0", false},        {"billing-core-x", false}, {"auth+x", true},
  };
  for (const auto& [declared, known] : declared_cases) {
    EXPECT_EQ(is_scope_name(declared, sorted), known) << declared;
  }
}

// Names kept for a state stand in for the nodes while the project's graph stamp holds: a kept
// list that differs from the nodes is answered, so the nodes were not read. Any change of the
// project's graph sets it aside, and the names read anew are kept in its place.
TEST_F(DriftTest, KeptScopeNamesAnswerUntilTheProjectsGraphChanges) {
  const auto p = project();
  const auto other = project();
  const auto login = node("a", p, "feature", "auth-login");
  node("z", other, "feature", "zeta");
  const int source = 0;
  const std::vector<std::string> kept = {"kept-for-this-state"};
  const auto shared = std::make_shared<const std::vector<std::string>>(kept);
  auto keep_in_transaction = [&] {
    ASSERT_TRUE(conn.execute("BEGIN"));
    remember_scope_names(conn, p, &source, shared);
    ASSERT_TRUE(conn.execute("COMMIT"));
  };

  // Outside a read transaction there is no state to stamp them with: nothing is kept.
  remember_scope_names(conn, p, &source, shared);
  EXPECT_EQ(project_scope_names(conn, p).value(), std::vector<std::string>{"auth-login"});

  keep_in_transaction();
  EXPECT_EQ(project_scope_names(conn, p).value(), kept);
  EXPECT_EQ(project_scope_names(conn, other).value(), std::vector<std::string>{"zeta"});
  // Another project's change leaves this project's stamp, and its kept names, as they were.
  node("y", other, "feature", "yarrow");
  EXPECT_EQ(project_scope_names(conn, p).value(), kept);
  EXPECT_EQ(project_scope_names(conn, other).value(), (std::vector<std::string>{"yarrow", "zeta"}));

  struct Change {
    std::string name;
    std::function<void()> apply;
    std::vector<std::string> expected;
  };
  std::string added_id;
  const std::vector<Change> changes = {
      {"node added", [&] { added_id = node("b", p, "domain", "billing").id; }, {"auth-login", "billing"}},
      {"scope renamed",
       [&] { ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.scope_name = "auth-signup"})); },
       {"auth-signup", "billing"}},
      {"node removed", [&] { ASSERT_TRUE(db::context_node::delete_context_node(conn, added_id)); }, {"auth-signup"}},
      {"mapping added",
       [&] { ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, p, "src/**", login.id)); }, {"auth-signup"}},
  };
  for (const auto& change : changes) {
    keep_in_transaction();
    ASSERT_EQ(project_scope_names(conn, p).value(), kept) << change.name;
    change.apply();
    EXPECT_EQ(project_scope_names(conn, p).value(), change.expected) << change.name;
    // Read inside a transaction of the caller's own, the names it keeps answer the same.
    ASSERT_TRUE(conn.execute("BEGIN"));
    EXPECT_EQ(project_scope_names(conn, p).value(), change.expected) << change.name;
    ASSERT_TRUE(conn.execute("COMMIT"));
  }
}

}  // namespace
}  // namespace quorvane::context_engine::drift
