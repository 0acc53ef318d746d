/*
 * Exercises the check that lets a request act on a project only when the account in its
 * x-quorvane-account header is paired with that project in the registry; a request without a
 * usable header passes. The check runs against a shared registry, against one whose table is gone,
 * and against a state without a shared registry, where it uses a database file under the home
 * directory. Where the shared registry is prepared, a block scope releases its lock before
 * check_ownership runs.
 */
#include "api/handlers/project_ownership.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "db/sqlite.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::project::project_ownership {
namespace {

Headers with_account(std::string value) {
  Headers headers;
  headers.add("x-quorvane-account", std::move(value));
  return headers;
}

// OR IGNORE tolerates an account that is already there. A failed ASSERT leaves only this helper,
// so the calling test still carries on.
void register_project(db::Connection& registry, const std::string& project_id, const std::string& account) {
  ASSERT_TRUE(registry.execute("INSERT OR IGNORE INTO account (id, email) VALUES (?1, 'a@example.com')", account));
  ASSERT_TRUE(registry.execute("INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'P', '/p', ?2)",
                               project_id, account));
}

TEST(OwnershipTest, DecidesByTheRegistryPairing) {
  testing::TestState t;
  {
    auto registry = t.state->registry_db->lock();
    register_project(*registry, "p1", "acct");
  }
  struct Case {
    std::optional<std::string> account;
    std::string project;
    int status;  // 0 when allowed
  };
  // An unregistered project is refused exactly like another account's project. The last two rows
  // use the unregistered "zzz", so passing proves the header was ignored: a checked value would
  // give 403. The final literal is split because \x01 would otherwise take the following c as a
  // hex digit.
  const Case cases[] = {
      {std::nullopt, "p1", 0},
      {std::nullopt, "unregistered", 0},
      {"acct", "p1", 0},
      {"other", "p1", 403},
      {"acct", "unregistered", 403},
      {"", "p1", 403},                      // an empty value is checked
      {std::string("acct\x80"), "zzz", 0},  // a non-ASCII value counts as absent
      {std::string("ac\x01" "ct"), "zzz", 0},
  };
  for (const auto& c : cases) {
    Headers headers = c.account ? with_account(*c.account) : Headers{};
    auto checked = check_ownership(*t.state, c.project, headers);
    if (c.status == 0) {
      EXPECT_TRUE(checked) << c.project << " " << c.account.value_or("<none>");
    } else {
      ASSERT_FALSE(checked) << c.project << " " << c.account.value_or("<none>");
      EXPECT_EQ(checked.error().status(), c.status);
      EXPECT_EQ(checked.error().code(), "FORBIDDEN");
      EXPECT_EQ(checked.error().message, "Access denied to this project");
    }
  }
}

TEST(OwnershipTest, FailingQueryIsInternal) {
  testing::TestState t;
  {
    auto registry = t.state->registry_db->lock();
    // Enforcement goes off first so that foreign keys cannot interfere with the drop.
    ASSERT_TRUE(registry->exec("PRAGMA foreign_keys = OFF; DROP TABLE project_registry;"));
  }
  auto checked = check_ownership(*t.state, "p1", with_account("acct"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().status(), 500);
  // rfind from position 0 is a prefix test, leaving the database's own wording free.
  EXPECT_EQ(checked.error().message.rfind("ownership check: database error: ", 0), 0u) << checked.error().message;
}

TEST(OwnershipTest, WithoutASharedRegistryOpensTheHomeRegistry) {
  testing::IsolatedHome home;
  testing::TestState t(/*with_registry=*/false);
  // No header: nothing is opened.
  EXPECT_TRUE(check_ownership(*t.state, "p1", Headers{}));
  EXPECT_FALSE(std::filesystem::exists(home.home / ".quorvane" / "registry.db"));

  // This refused call must precede the seeding, since it creates the file opened below.
  auto refused = check_ownership(*t.state, "p1", with_account("acct"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  ASSERT_TRUE(std::filesystem::exists(home.home / ".quorvane" / "registry.db"));
  {
    auto registry = db::Connection::open_read_write((home.home / ".quorvane" / "registry.db").string());
    ASSERT_TRUE(registry);
    register_project(*registry, "p1", "acct");
  }
  EXPECT_TRUE(check_ownership(*t.state, "p1", with_account("acct")));
}

}  // namespace
}  // namespace quorvane::api::handlers::project::project_ownership
