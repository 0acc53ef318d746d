/*
 * Checks how a project's file snapshot is loaded, compared, replaced and turned into change
 * records. The database tests insert rows through the fixture, then read them with load_snapshot
 * or swap them with replace_snapshot. The diff tests need no database: they pass two maps keyed by
 * path to diff_snapshots, and one test hands ready-made deltas to deltas_to_raw_changes. Two
 * projects share the table, so a lost project filter would show up as foreign rows.
 */
#include "db/fs_snapshot.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::db::fs_snapshot {
namespace {

using std::nullopt;
using Snapshot = std::unordered_map<std::string, SnapshotEntry>;

// The base for the tests that need a database; gtest builds a new object per test, so rows do not
// carry over. conn is declared after dir and is therefore destroyed first, before the directory
// that holds its file.
class FsSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::place_fresh_main_database(dir / "quorvane.db");
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    ASSERT_TRUE(schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', ''), ('p2', 'Two', '')"));
  }

  // Inserts directly instead of through replace_snapshot, so the loading tests do not depend on
  // the writer. A failed ASSERT here ends only this helper, and the test goes on with the failure
  // recorded.
  void store(std::string_view project, const SnapshotEntry& entry) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms, content_hash) VALUES (?1, ?2, ?3, ?4, ?5)",
        project, entry.relative_path, entry.size, entry.mtime_ms, entry.content_hash));
  }

  testing::TempDir dir;
  Connection conn;
};

TEST_F(FsSnapshotTest, ProjectsWithoutRowsGiveEmptyMaps) {
  // Keeps the table from being empty, so the empty maps must come from the project filter.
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
  // Same path as an entry of p1 but other values: without the project filter it could take over
  // that key in the map.
  store("p2", {"src/lib.rs", 99, 99, std::string("other")});
  store("p2", {"only/theirs.txt", 1, 1, nullopt});

  auto snapshot = load_snapshot(conn, "p1");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(*snapshot, expected);
}

TEST_F(FsSnapshotTest, AnUnreadableRowFailsTheWholeRead) {
  store("p1", {"a.txt", 1, 1, nullopt});
  // SQLite keeps non-numeric text as text even in an integer column, so the insert succeeds and
  // the trouble appears on reading. The good row a.txt must not come back alone as a partial map.
  ASSERT_TRUE(conn.exec("INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES ('p1', 'b.txt', "
                        "'large', 1)"));
  auto snapshot = load_snapshot(conn, "p1");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), ErrorKind::Database);
}

using Kind = SnapshotDelta::Kind;

SnapshotEntry entry_of(const char* path, int64_t size, int64_t mtime, std::optional<std::string> hash = nullopt) {
  return SnapshotEntry{path, size, mtime, std::move(hash)};
}

// Keeps the order of the deltas, so comparing the result checks the sorting as well.
std::vector<std::pair<Kind, std::string>> kinds_of(const std::vector<SnapshotDelta>& deltas) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const auto& delta : deltas) out.emplace_back(delta.kind, delta.path());
  return out;
}

TEST(FsSnapshotDiffTest, DifferencesAreSortedByPathBytesAcrossTheirKinds) {
  const Snapshot previous = {{"b", entry_of("b", 1, 1)}, {"c", entry_of("c", 1, 1)}, {"src", entry_of("src", 1, 1)},
                             {"same", entry_of("same", 5, 5)}};
  const Snapshot current = {{"a", entry_of("a", 1, 1)},       {"c", entry_of("c", 2, 1)},
                            {"B", entry_of("B", 1, 1)},       {"src", entry_of("src", 1, 1)},
                            {"src/x", entry_of("src/x", 1, 1)}, {"same", entry_of("same", 5, 5)}};
  const auto deltas = diff_snapshots(previous, current);
  // Byte order puts "B" (0x42) before "a" (0x61). "src" is equal on both sides and gives no delta,
  // although "src/x" appears beneath it.
  EXPECT_EQ(kinds_of(deltas), (std::vector<std::pair<Kind, std::string>>{
                                  {Kind::Added, "B"}, {Kind::Added, "a"}, {Kind::Deleted, "b"}, {Kind::Modified, "c"},
                                  {Kind::Added, "src/x"}}));
  EXPECT_EQ(deltas[3].entry, entry_of("c", 2, 1)) << "a modification carries the current state";
  EXPECT_TRUE(diff_snapshots({}, {}).empty());
}

TEST(FsSnapshotDiffTest, HashesDecideOnlyWhenBothSidesCarryOne) {
  struct Case {
    const char* label;
    SnapshotEntry before, now;
    bool modified;
  };
  // Equal hashes do not excuse a changed time: mtime 1 against 2 is still a modification. A hash
  // on one side only is ignored, and size and time alone then decide.
  const Case cases[] = {
      {"same state, one hash absent", entry_of("f", 1, 1, "h"), entry_of("f", 1, 1), false},
      {"same state, equal hashes", entry_of("f", 1, 1, "h"), entry_of("f", 1, 1, "h"), false},
      {"same state, different hashes", entry_of("f", 1, 1, "h"), entry_of("f", 1, 1, "k"), true},
      {"equal hashes, another time", entry_of("f", 1, 1, "h"), entry_of("f", 1, 2, "h"), true},
      {"another size", entry_of("f", 1, 1), entry_of("f", 2, 1), true},
  };
  for (const auto& c : cases) {
    const auto deltas = diff_snapshots({{"f", c.before}}, {{"f", c.now}});
    EXPECT_EQ(deltas.size(), c.modified ? 1u : 0u) << c.label;
  }
}

TEST_F(FsSnapshotTest, ReplacingMakesTheStoredSetExactlyTheEntriesOfThatProjectOnly) {
  store("p1", {"old.txt", 1, 1, nullopt});
  store("p2", {"theirs.txt", 1, 1, nullopt});
  const std::vector<SnapshotEntry> entries = {entry_of("a.txt", 3, 4), entry_of("b/c.txt", 5, 6, "h")};
  ASSERT_TRUE(replace_snapshot(conn, "p1", entries));
  EXPECT_EQ(*load_snapshot(conn, "p1"), (Snapshot{{"a.txt", entries[0]}, {"b/c.txt", entries[1]}}));
  EXPECT_EQ(load_snapshot(conn, "p2")->size(), 1u);

  // An empty list clears the project instead of leaving it as it was.
  ASSERT_TRUE(replace_snapshot(conn, "p1", {}));
  EXPECT_TRUE(load_snapshot(conn, "p1")->empty());

  // A failure part-way leaves the stored set as it was.
  ASSERT_TRUE(replace_snapshot(conn, "p1", entries));
  auto refused = replace_snapshot(conn, "no-such-project", entries);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_big BEFORE INSERT ON fs_snapshot WHEN NEW.size > 100 "
                        "BEGIN SELECT RAISE(ABORT, 'too big'); END"));
  // x.txt with size 1 passes the trigger, huge.bin with 1000 is refused. The old rows must survive
  // the refusal, and x.txt must not stay behind.
  auto failed = replace_snapshot(conn, "p1", {entry_of("x.txt", 1, 1), entry_of("huge.bin", 1000, 1)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(load_snapshot(conn, "p1")->size(), 2u);
  EXPECT_TRUE(load_snapshot(conn, "p1")->contains("a.txt"));
  EXPECT_TRUE(conn.autocommit()) << "no transaction is left open";
}

TEST(FsSnapshotDiffTest, DifferencesBecomeSnapshotChangesWithoutGitFields) {
  using db::ChangeType;
  const auto changes = deltas_to_raw_changes(
      "p1", "/repo", {{Kind::Added, entry_of("a", 1, 1)}, {Kind::Modified, entry_of("b/c", 1, 1)}, {Kind::Deleted, entry_of("d", 0, 0)}});
  ASSERT_EQ(changes.size(), 3u);
  const ChangeType types[] = {ChangeType::FileAdd, ChangeType::FileModify, ChangeType::FileDelete};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[i].change_type, types[i]);
    EXPECT_EQ(changes[i].source, "manual_sync");
    EXPECT_EQ(changes[i].project_id, "p1");
    EXPECT_FALSE(changes[i].git_commit_hash || changes[i].sync_batch_id || changes[i].old_file_path ||
                 changes[i].session_id);
  }
  EXPECT_EQ(changes[1].file_path, "b/c");
  // file_path stays relative to the project, while this one is joined to the root.
  EXPECT_EQ(changes[1].absolute_path, std::filesystem::path("/repo/b/c"));
}

}  // namespace
}  // namespace quorvane::db::fs_snapshot
