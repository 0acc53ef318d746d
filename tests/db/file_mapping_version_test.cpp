/*
 * Tests the per-project stamp that changes whenever the project's file mappings do. Database
 * triggers maintain it, so writes by plain SQL and by cascade count as much as those through the
 * file_mapping functions. The tests read it after each kind of write, after a project is deleted,
 * and after ensure_file_mapping_version adds it to a database that lacks it.
 */
#include "db/file_mapping_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "db/file_mapping.h"
#include "db/graph_fixture.h"

namespace quorvane::db::file_mapping_version {
namespace {

class FileMappingVersionTest : public testing::GraphTest {
 protected:
  // An empty result means that the project has no stamp; a failed read also returns empty but
  // fails the test first.
  std::optional<int64_t> stamp(const std::string& project = "p1") {
    auto version = read_file_mapping_version(conn, project);
    EXPECT_TRUE(version) << version.error();
    return version ? *version : std::nullopt;
  }
};

TEST_F(FileMappingVersionTest, EveryKindOfWriteGivesANewStampToItsProjectOnly) {
  EXPECT_EQ(stamp(), std::nullopt);  // no mapping written yet
  auto a = node("a");
  auto b = node("b", "p2");
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p2", "lib/**", b.id));
  const auto other = stamp("p2");
  ASSERT_TRUE(other);

  std::set<int64_t> seen;
  // Each stamp is compared with all earlier ones, not just the last. A mere row count would fail:
  // it would go 1, 1, 2, 1, 0 over these five steps.
  auto record = [&](const char* step) {
    auto now = stamp();
    ASSERT_TRUE(now) << step;
    EXPECT_TRUE(seen.insert(*now).second) << step << ": the stamp did not change";
  };
  auto mapping = file_mapping::create_file_mapping(conn, "p1", "src/**", a.id);
  ASSERT_TRUE(mapping);
  record("insert");
  ASSERT_TRUE(conn.execute("UPDATE file_mapping SET glob_pattern = 'src/x/**' WHERE id = ?1", mapping->id));
  record("update");
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p1", "docs/**", a.id));
  record("second insert");
  ASSERT_TRUE(file_mapping::delete_file_mapping(conn, mapping->id));
  record("delete");
  // This removes the project's last mapping, yet the stamp must remain and change.
  ASSERT_TRUE(context_node::delete_context_node(conn, a.id));
  record("cascade from the node");
  EXPECT_EQ(stamp("p2"), other);
}

TEST_F(FileMappingVersionTest, DeletingAProjectTakesItsStampAndLeavesTheOthers) {
  auto a = node("a");
  auto b = node("b", "p2");
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p1", "src/**", a.id));
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p2", "src/**", b.id));
  ASSERT_TRUE(conn.execute("DELETE FROM project WHERE id = 'p1'"));
  // The project's mappings go with it, and their removal must not leave or recreate a stamp.
  EXPECT_EQ(stamp("p1"), std::nullopt);
  EXPECT_TRUE(stamp("p2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), 1);
}

TEST_F(FileMappingVersionTest, ADatabaseFromBeforeTheStampGetsOneForEveryProjectWithMappings) {
  auto a = node("a");
  // The triggers have to go as well as the table: left in place, they would make the insert below
  // fail.
  ASSERT_TRUE(conn.exec(
      "DROP TRIGGER trg_file_mapping_version_insert; DROP TRIGGER trg_file_mapping_version_update; "
      "DROP TRIGGER trg_file_mapping_version_delete; DROP TABLE file_mapping_version;"));
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p1", "src/**", a.id));
  EXPECT_FALSE(read_file_mapping_version(conn, "p1"));  // no table yet

  ASSERT_TRUE(ensure_file_mapping_version(conn));
  const auto first = stamp();
  ASSERT_TRUE(first);
  // p2 has no mappings, so it gets no stamp.
  EXPECT_EQ(stamp("p2"), std::nullopt);
  // Running again changes nothing; the triggers are back.
  ASSERT_TRUE(ensure_file_mapping_version(conn));
  EXPECT_EQ(stamp(), first);
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p1", "docs/**", a.id));
  EXPECT_NE(stamp(), first);
}

}  // namespace
}  // namespace quorvane::db::file_mapping_version
