#include "db/project_import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/schema.h"
#include "support/temp_dir.h"

namespace quorvane::db::project_import {
namespace {

class RepoConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g'), ('p2', 'Two', 'g')"));
  }
  testing::TempDir dir;
  Connection conn;
};

TEST_F(RepoConnectionTest, OldestConnectionIsTheRoot) {
  EXPECT_EQ(*get_repo_connection_by_project(conn, "p1"), std::nullopt);
  auto first = create_repo_connection(conn, "p1", "/repo/first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->scan_status, "idle");
  EXPECT_EQ(first->id.size(), 32u);
  // A later connection, even with a newer timestamp, does not replace the first.
  ASSERT_TRUE(conn.execute("INSERT INTO repo_connection (id, project_id, path, created_at) VALUES (?1, 'p1', "
                           "'/repo/second', '2999-01-01T00:00:00.000Z')",
                           std::string("b2")));
  auto root = get_repo_connection_by_project(conn, "p1");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path, "/repo/first");
  EXPECT_EQ(*get_repo_connection_by_project(conn, "p2"), std::nullopt);
}

TEST_F(RepoConnectionTest, MissingRowsAreNotFound) {
  auto missing = get_repo_connection(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "repo_connection not found: nope");
  EXPECT_EQ(update_scan_status(conn, "nope", "scanning").error().message(), "repo_connection not found: nope");
  EXPECT_EQ(update_last_scanned(conn, "nope").error().message(), "repo_connection not found: nope");
  // An unknown project fails on the foreign key, as a database error.
  auto orphan = create_repo_connection(conn, "p9", "/x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
}

TEST_F(RepoConnectionTest, UpdatesAndJsonForm) {
  auto c = create_repo_connection(conn, "p1", "/repo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(update_scan_status(conn, c->id, "reviewing"));
  EXPECT_EQ(update_scan_status(conn, c->id, "bogus").error().kind(), ErrorKind::Database);
  ASSERT_TRUE(update_last_scanned(conn, c->id));
  ASSERT_TRUE(update_last_observed_head(conn, "p1", "abc123"));
  ASSERT_TRUE(update_last_observed_head(conn, "p2", "ignored"));
  auto read = get_repo_connection(conn, c->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scan_status, "reviewing");
  EXPECT_TRUE(read->last_scanned_at.has_value());
  EXPECT_EQ(read->last_observed_head, "abc123");
  nlohmann::ordered_json json = *create_repo_connection(conn, "p2", "/other");
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "path", "last_scanned_at", "scan_status",
                                            "last_observed_head", "last_observed_at", "created_at", "updated_at"}));
  EXPECT_TRUE(json["last_scanned_at"].is_null());
}

TEST_F(RepoConnectionTest, CursorReachesEveryConnectionAndTiesGoToTheFirstMade) {
  // Two connections in the same millisecond: the first inserted stays the root.
  ASSERT_TRUE(conn.exec("INSERT INTO repo_connection (id, project_id, path, created_at) VALUES "
                        "('zz', 'p1', '/first', '2026-01-01T00:00:00.000Z'), "
                        "('aa', 'p1', '/second', '2026-01-01T00:00:00.000Z')"));
  auto root = get_repo_connection_by_project(conn, "p1");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path, "/first");

  ASSERT_TRUE(update_last_observed_head(conn, "p1", "cafe"));
  EXPECT_EQ(get_repo_connection(conn, "zz")->last_observed_head, "cafe");
  EXPECT_EQ(get_repo_connection(conn, "aa")->last_observed_head, "cafe");
  EXPECT_TRUE(get_repo_connection(conn, "aa")->last_observed_at.has_value());

  // A refused status leaves the row as it was.
  ASSERT_TRUE(update_scan_status(conn, "zz", "scanning"));
  EXPECT_FALSE(update_scan_status(conn, "zz", "done"));
  EXPECT_EQ(get_repo_connection(conn, "zz")->scan_status, "scanning");
}

TEST_F(RepoConnectionTest, ReviewedFindingReadsStayWithinTheProjectAndStatus) {
  ASSERT_TRUE(conn.exec(
      "INSERT INTO ingestion_item (project_id, scan_id, pass, category, source_path, title, content, status, created_at) "
      "VALUES ('p1', 's', 1, 'doc', 'CLAUDE.md', 't', 'mine', 'accepted', '2026-01-01T00:00:00.000Z'), "
      "('p1', 's', 1, 'doc', 'x/Agents.md', 't', 'edited', 'edited', '2026-01-01T00:00:01.000Z'), "
      "('p1', 's', 1, 'doc', 'y/GEMINI.md', 't', 'pending', 'pending', '2026-01-01T00:00:02.000Z'), "
      "('p1', 's', 1, 'config', 'z/copilot.md', 't', 'config', 'accepted', '2026-01-01T00:00:03.000Z'), "
      "('p1', 's', 1, 'doc', 'README.md', 't', 'readme', 'accepted', '2026-01-01T00:00:04.000Z'), "
      "('p2', 's', 1, 'doc', 'other/copilot.md', 't', 'theirs', 'accepted', '2026-01-01T00:00:05.000Z')"));
  EXPECT_EQ(*list_reviewed_instruction_doc_paths(conn, "p1"), (std::vector<std::string>{"CLAUDE.md", "x/Agents.md"}));
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "claude.md"), "mine");
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "y/gemini.md"), std::nullopt) << "pending";
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "other/copilot.md"), std::nullopt) << "another project";
  EXPECT_EQ(*find_reviewed_content_by_path(conn, "p1", "x/Agents.md"), "edited");
  EXPECT_EQ(*find_reviewed_content_by_path(conn, "p1", "x/agents.md"), std::nullopt) << "exact path";
}

}  // namespace
}  // namespace quorvane::db::project_import
