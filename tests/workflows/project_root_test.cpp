/*
 * Resolves a project's root folder from its repository connections first and the registry second,
 * and checks what happens when neither has one. resolve_project explains a missing root with an
 * error, find_root reduces it to an empty optional, and root_with_connection does the lookup on a
 * connection the caller has already locked. The paths are plain text that no test creates on disk.
 */
#include "workflows/project_root.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "support/test_state.h"

namespace quorvane::workflows::project_root {
namespace {

class ProjectRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = t.state->db->lock();
    project = *db::project::create_project(*conn, "Alpha", "goal");
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(registry->exec("INSERT INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    // The entry has the project's own id, so the registry is a working fallback from the start of
    // each test.
    ASSERT_TRUE(registry->execute("INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'A', ?2, 'acct')",
                                  project.id, "/registered"));
  }
  // Has no WHERE clause and so changes every entry; the fixture adds just one.
  void set_registry_path(const std::string& path) {
    ASSERT_TRUE(t.state->registry_db->lock()->execute("UPDATE project_registry SET path = ?1", path));
  }

  testing::TestState t;
  db::project::Project project;
};

TEST_F(ProjectRootTest, OldestRepositoryConnectionThenTheRegistry) {
  auto resolved = resolve_project(*t.state, project.id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->root, "/registered");
  EXPECT_EQ(resolved->mcp_token, project.mcp_token);
  {
    // The block ends the lock before resolve_project, which is given only the state and has to
    // reach the database itself.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/first"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/second"));
  }
  EXPECT_EQ(resolve_project(*t.state, project.id)->root, "/first");
  EXPECT_EQ(find_root(*t.state, project.id), std::filesystem::path("/first"));
  auto conn = t.state->db->lock();
  EXPECT_EQ(*root_with_connection(*t.state, *conn, project.id), std::filesystem::path("/first"));
}

TEST_F(ProjectRootTest, AnEmptyStoredPathIsNoRoot) {
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/first"));
    // The row stays and only its path is emptied, so an empty path must be passed over like a
    // missing connection.
    ASSERT_TRUE(conn->exec("UPDATE repo_connection SET path = ''"));
  }
  EXPECT_EQ(resolve_project(*t.state, project.id)->root, "/registered");
  set_registry_path("");
  auto refused = resolve_project(*t.state, project.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "registry entry not found for project: " + project.id);
  EXPECT_EQ(find_root(*t.state, project.id), std::nullopt);
  auto conn = t.state->db->lock();
  // The outer result is a success and the optional inside it is empty: here a project without a
  // root is an answer, not an error.
  EXPECT_EQ(*root_with_connection(*t.state, *conn, project.id), std::nullopt);
}

TEST_F(ProjectRootTest, Refusals) {
  auto missing = resolve_project(*t.state, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "project not found: nope");
  EXPECT_EQ(missing.error().hint(), ErrorHint::NotFound);

  testing::TestState bare(false);
  // The lambda gives the connection back before the lookups below need it.
  auto lone = [&] {
    auto conn = bare.state->db->lock();
    return *db::project::create_project(*conn, "Lone", "goal");
  }();
  auto unavailable = resolve_project(*bare.state, lone.id);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(), "no repo_connection for project and registry database is unavailable");
  // A missing registry database is marked Internal, unlike the unknown project above, which is
  // NotFound; find_root drops that difference.
  EXPECT_EQ(unavailable.error().hint(), ErrorHint::Internal);
  EXPECT_EQ(find_root(*bare.state, lone.id), std::nullopt);
}

}  // namespace
}  // namespace quorvane::workflows::project_root
