// The cache of graph snapshots: one per project and graph stamp, never used once the graph it
// holds has changed, and consistent with the read transaction it is taken in.
#include "context_engine/graph_snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "context_engine/resolver.h"
#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"

namespace quorvane::context_engine::graph_snapshot {
namespace {

class GraphSnapshotTest : public testing::GraphTest {
 protected:
  // The content the snapshot hands out for the file, in its envelope.
  std::string content_for(const std::shared_ptr<const GraphSnapshot>& snapshot, const std::string& file) {
    auto bundle = snapshot->resolve("file:" + file);
    EXPECT_TRUE(bundle);
    if (!bundle || bundle->rules.empty()) return "";
    return bundle->rules.front().content;
  }
};

TEST_F(GraphSnapshotTest, ASnapshotLastsUntilItsProjectsGraphChanges) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  const auto elsewhere = node("Elsewhere", "p2");

  auto first = snapshot_for(conn, "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(content_for(first, "src/auth/a.rs"), resolver::envelope(login.id, "rule", "v1"));
  EXPECT_EQ(snapshot_for(conn, "p1"), first);  // the same graph: the same snapshot

  // Another project's writes leave it alone.
  ASSERT_TRUE(db::context_node::update_context_node(conn, elsewhere.id, {.content = std::string("x")}));
  EXPECT_EQ(snapshot_for(conn, "p1"), first);

  // Each kind of change to the project's graph is seen at once.
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.content = std::string("v2")}));
  auto second = snapshot_for(conn, "p1");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(content_for(second, "src/auth/a.rs"), resolver::envelope(login.id, "rule", "v2"));

  const auto helper = node("Helper", "p1", "feature", "util", "rule", "h");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, login.id, helper.id, "depends_on"));
  auto third = snapshot_for(conn, "p1");
  ASSERT_TRUE(third);
  auto bundle = third->resolve("file:src/auth/a.rs");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->rules.size(), 2u);
  EXPECT_EQ(bundle->rules[1].id, helper.id);

  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "lib/**", helper.id));
  auto fourth = snapshot_for(conn, "p1");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(content_for(fourth, "lib/x.rs"), resolver::envelope(helper.id, "rule", "h"));

  // A project without a graph has no snapshot: the database answers.
  ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p3', 'Three', 'g')"));
  EXPECT_FALSE(snapshot_for(conn, "p3"));
}

TEST_F(GraphSnapshotTest, AReaderInsideItsTransactionKeepsTheStateItBegan) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL"));
  auto reader = db::Connection::open((dir / "quorvane.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader) << reader.error();

  ASSERT_TRUE(reader->exec("BEGIN"));
  auto before = snapshot_for(*reader, "p1");
  ASSERT_TRUE(before);
  // A writer commits a new content while the reader's transaction is open.
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.content = std::string("v2")}));
  auto same = snapshot_for(*reader, "p1");
  ASSERT_TRUE(same);
  EXPECT_EQ(content_for(same, "src/auth/a.rs"), resolver::envelope(login.id, "rule", "v1"));
  ASSERT_TRUE(reader->exec("ROLLBACK"));

  auto after = snapshot_for(*reader, "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(content_for(after, "src/auth/a.rs"), resolver::envelope(login.id, "rule", "v2"));
  // The writer's own connection agrees.
  EXPECT_EQ(content_for(snapshot_for(conn, "p1"), "src/auth/a.rs"), resolver::envelope(login.id, "rule", "v2"));
}

TEST_F(GraphSnapshotTest, AGraphWithAnUnreadableRowIsLeftToTheDatabase) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  const auto stray = node("Stray", "p1", "feature", "misc");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET scope_name = CAST('misc' AS BLOB) WHERE id = ?1", stray.id));
  EXPECT_FALSE(snapshot_for(conn, "p1"));
  EXPECT_FALSE(snapshot_for(conn, "p1"));  // not retried at the same stamp, still no answer
  ASSERT_TRUE(conn.execute("UPDATE context_node SET scope_name = 'misc' WHERE id = ?1", stray.id));
  EXPECT_TRUE(snapshot_for(conn, "p1"));
}

}  // namespace
}  // namespace quorvane::context_engine::graph_snapshot
