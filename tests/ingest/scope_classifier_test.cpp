/*
 * Tests how a finding's category and path decide whether it belongs to the whole project, a domain
 * or a feature. Some categories are project-wide at once; for others, parts of the path are looked
 * up as synonyms in the taxonomy table. The fixture empties that table and adds a small set of its
 * own, so the expected scopes depend on these entries alone. A failed lookup must come back as an
 * error and not as a scope.
 */
#include "ingest/scope_classifier.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "db/taxonomy.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::ingest::scope_classifier {
namespace {

class ScopeClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::place_fresh_main_database(dir / "quorvane.db");
    auto opened = db::Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(db::schema::initialize_db(conn));
    // Entries present after initialisation are removed, as they could match folders in the cases
    // below.
    ASSERT_TRUE(conn.exec("DELETE FROM taxonomy_entry; INSERT INTO project (id, name, goal_statement) "
                          "VALUES ('p1', 'One', 'g'), ('p2', 'Two', 'g')"));
    // An entry without a project serves both p1 and p2. "billing" is listed twice, shared as
    // Billing and for p1 as Finance, to show that a project's own entry comes first.
    add(std::nullopt, "payments", "Payments");
    add(std::nullopt, "billing", "Billing");
    add("p1", "billing", "Finance");
    add(std::nullopt, "user profile", "Accounts");
    add(std::nullopt, "__init__", "Python");
    add(std::nullopt, "v2_api", "Api");
    add(std::nullopt, "schema.sql", "Data");
    add(std::nullopt, "orders", "ORDERS");
  }
  void add(std::optional<std::string> project, const std::string& synonym, const std::string& domain) {
    ASSERT_TRUE(db::taxonomy::create_taxonomy_entry(conn, project, "c-" + synonym, synonym, domain, std::string("user")));
  }
  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its database.
  testing::TempDir dir;
  db::Connection conn;
};

TEST_F(ScopeClassifierTest, CategoryAndFoldersDecideTheScope) {
  struct Case {
    const char* category;
    const char* path;
    const char* project;
    Scope expected;
  };
  // Where the domain equals the folder apart from case, the scope is that domain in the taxonomy's
  // spelling: Orders gives ORDERS. Where it differs, the scope is a feature named by the folder's
  // slug: p1 maps billing to Finance, so it gets feature "billing", while p2 gets domain Billing.
  // Categories compare with case, so "Doc" is not project-wide as "doc" is.
  const Case cases[] = {
      {"doc", "payments/README.md", "p1", {"project", ""}},
      {"Doc", "payments/README.md", "p1", {"domain", "Payments"}},
      {"directory_tree", "payments/x", "p1", {"project", ""}},
      {"spec", "payments/src/main.rs", "p1", {"domain", "Payments"}},
      {"route", "src/Payments/handlers/refund.rs", "p1", {"domain", "Payments"}},
      {"spec", "docs/specs/billing.md", "p1", {"project", ""}},
      {"spec", "billing/x.md", "p1", {"feature", "billing"}},
      {"spec", "billing/x.md", "p2", {"domain", "Billing"}},
      {"schema", "schema.sql", "p1", {"feature", "schema-sql"}},
      {"spec", "payments/b/", "p1", {"domain", "Payments"}},
      {"spec", "a/payments/", "p1", {"project", ""}},
      {"entry_point", "src\\Orders\\list.ts", "p1", {"domain", "ORDERS"}},
      {"spec", "User Profile/x.md", "p1", {"feature", "user-profile"}},
      {"spec", "__init__/x.py", "p1", {"feature", "init"}},
      {"spec", "v2_api/x.py", "p1", {"feature", "v2-api"}},
      {"spec", "src/lib/ui/x.ts", "p1", {"project", ""}},
      {"spec", "", "p1", {"project", ""}},
      {"spec", "//", "p1", {"project", ""}},
  };
  for (const auto& c : cases) {
    auto scope = classify(c.category, c.path, conn, c.project);
    ASSERT_TRUE(scope) << c.path;
    EXPECT_EQ(*scope, c.expected) << c.category << " " << c.path << " in " << c.project;
  }
}

TEST_F(ScopeClassifierTest, SlugsAndLookupFailures) {
  // Letters become lower case, each run of other characters becomes one dash, and dashes at the
  // ends are dropped. Non-ASCII letters count as such characters, so a name can shrink to one
  // letter or to nothing.
  EXPECT_EQ(slug("User Profile"), "user-profile");
  EXPECT_EQ(slug("--a__b--"), "a-b");
  EXPECT_EQ(slug("ünï"), "n");
  EXPECT_EQ(slug("___"), "");
  // With the table gone a lookup must fail, which also proves that the "doc" case below returns
  // before it reaches the database.
  ASSERT_TRUE(conn.exec("DROP TABLE taxonomy_entry"));
  auto failed = classify("spec", "payments/x.md", conn, "p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(classify("doc", "payments/x.md", conn, "p1")) << "project-wide categories ask nothing";
}

}  // namespace
}  // namespace quorvane::ingest::scope_classifier
