#include "db/fs_snapshot.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "support/temp_dir.h"

namespace quorvane::db::fs_snapshot {
namespace {

using std::nullopt;
using Snapshot = std::unordered_map<std::string, SnapshotEntry>;

class FsSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    ASSERT_TRUE(schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', ''), ('p2', 'Two', '')"));
  }

  void store(std::string_view project, const SnapshotEntry& entry) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms, content_hash) VALUES (?1, ?2, ?3, ?4, ?5)",
        project, entry.relative_path, entry.size, entry.mtime_ms, entry.content_hash));
  }

  testing::TempDir dir;
  Connection conn;
};

TEST_F(FsSnapshotTest, ProjectsWithoutRowsGiveEmptyMaps) {
  store("p2", {"src/main.rs", 10, 20, nullopt});
  for (const char* project : {"p1", "no-such-project"}) {
    auto snapshot = load_snapshot(conn, project);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->empty()) << project;
  }
}

TEST_F(FsSnapshotTest, LoadsOnlyTheProjectsRowsExactlyAsStored) {
  const SnapshotEntry mine[] = {
      {"src/lib.rs", 1234, 1700000000123, std::string("abc123")},
      {"README.md", 0, 0, nullopt},
      {"odd/clock.txt", -1, -1700000000000, std::string("")},
  };
  Snapshot expected;
  for (const auto& entry : mine) {
    store("p1", entry);
    expected[entry.relative_path] = entry;
  }
  store("p2", {"src/lib.rs", 99, 99, std::string("other")});
  store("p2", {"only/theirs.txt", 1, 1, nullopt});

  auto snapshot = load_snapshot(conn, "p1");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(*snapshot, expected);
}

TEST_F(FsSnapshotTest, AnUnreadableRowFailsTheWholeRead) {
  store("p1", {"a.txt", 1, 1, nullopt});
  ASSERT_TRUE(conn.exec("INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES ('p1', 'b.txt', "
                        "'large', 1)"));
  auto snapshot = load_snapshot(conn, "p1");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace quorvane::db::fs_snapshot
