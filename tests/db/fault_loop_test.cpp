// The fault loops of the main database's multi-step writes: the migration chain run by the
// opening, and the restore of a snapshot. Each fails the 1st, 2nd, ... write of its operation
// until the operation completes, and checks after each that the files hold the old state or
// the new one, pass the integrity check, and that the next attempt without a fault succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/auto_snapshot.h"
#include "db/legacy_database.h"
#include "db/open.h"
#include "db/schema.h"
#include "db/read_transaction.h"
#include "db/rollback.h"
#include "db/snapshot_fixture.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;
using testing::copy_database;
using testing::database_digest;
using testing::integrity;

// The legacy tables' row ids, table by table: what the migration must carry over, whatever
// step it stopped at.
std::string legacy_ids(const std::string& file) {
  std::string out;
  auto conn = Connection::open(file, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return out;
  for (const char* table : {"project", "phase", "task", "decision_log", "context_node", "context_edge",
                            "edge_change_event", "hook", "repo_connection", "ingestion_item", "ingestion_gap"}) {
    auto select = conn->prepare(std::string("SELECT id FROM ") + table + " ORDER BY id");
    EXPECT_TRUE(select) << select.error();
    out += std::string(table) + ":";
    while (select && *select->step()) out += *select->text(0) + ",";
    out += "\n";
  }
  return out;
}

// The chain as the opening runs it (schema::initialize_db), on a connection of its own; the
// next attempt is the next start's, on a new connection.
TEST(MigrationFaultLoopTest, EveryFailedWriteLeavesTheRowsAndTheNextOpeningFinishesTheChain) {
  testing::TempDir templates;
  const fs::path legacy = templates / "legacy.db";
  {
    auto conn = Connection::open_read_write(legacy.string());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec(testing::kLegacyMainDatabase));
  }
  const std::string old_ids = legacy_ids(legacy.string());
  auto migrate = [](const fs::path& file) -> Status {
    auto conn = Connection::open_read_write(file.string());
    if (!conn) return std::unexpected(conn.error());
    return schema::initialize_db(*conn);
  };

  // The chain without a fault, for the state every attempt must end in, and its writes.
  testing::FaultVfs vfs;
  std::string migrated;
  int total = 0;
  {
    testing::TempDir dir;
    copy_database(legacy, dir / "quorvane.db");
    vfs.arm(1 << 30);
    ASSERT_TRUE(migrate(dir / "quorvane.db"));
    vfs.disarm();
    total = vfs.writes();
    migrated = testing::masked_digest((dir / "quorvane.db").string());
  }
  // The chain makes many hundreds of writes: every one of the first 60 fails once, then writes
  // at an even spacing that keeps the loop near 120 attempts, and every one of the last ones.
  const int spacing = std::max(1, (total - 60) / 60);
  auto next = [&](int n) { return n < 60 || n + spacing > total ? n + 1 : n + spacing; };

  const int writes = testing::run_fault_loop(vfs, 4000, [&](int n) {
    testing::TempDir dir;
    const fs::path file = dir / "quorvane.db";
    copy_database(legacy, file);
    vfs.arm(n);
    auto status = migrate(file);
    vfs.disarm();
    if (status) {
      EXPECT_EQ(testing::masked_digest(file.string()), migrated);
    } else {
      EXPECT_TRUE(vfs.fired()) << "the chain failed without a fault: " << status.error();
    }
    EXPECT_EQ(integrity(file.string()), "ok");
    // Each step is whole or absent: no row of the old file lost or doubled.
    EXPECT_EQ(legacy_ids(file.string()), old_ids);
    auto again = migrate(file);
    ASSERT_TRUE(again) << "the chain after the fault failed: " << again.error();
    EXPECT_EQ(testing::masked_digest(file.string()), migrated);
  }, next);
  EXPECT_EQ(writes, total);
}

class RestoreFaultLoopTest : public testing::SnapshotDbTest {
 protected:
  // Fails every write of a restore in turn. With `planned`, the restore is the one a rollback
  // makes: part of it decided ahead on a read connection, `meanwhile` written through the
  // watched connection after that, the rest decided and written once it holds the databases.
  void run_loop(bool planned, const std::string& meanwhile) {
    // The template: a snapshot, then the changes a restore takes back.
    plant_planning_state();
    auto document = auto_snapshot::collect_project_state(main_db);
    ASSERT_TRUE(document) << document.error();
    auto snapshot = version::create_snapshot(version_db, *document, "manual", std::nullopt);
    ASSERT_TRUE(snapshot) << snapshot.error();
    auto state = rollback::parse_project_state(*document);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(main_db.exec(R"sql(
INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('q', 'Later', 'g', 'qqqq');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('qph', 'q', 'Q phase', 1);
UPDATE context_node SET name = 'Renamed', content = 'changed' WHERE id = 'n1';
DELETE FROM task WHERE id = 't2';
UPDATE context_edge SET relationship = 'conflicts_with' WHERE id = 'e31';
INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('m2', 'p1', 'docs/**', 'n2');
)sql"));
    main_db = Connection();
    version_db = Connection();
    const fs::path main_template = dir / "quorvane.db";
    const fs::path version_template = dir / "quorvane.version.db";

    struct Copy {
      testing::TempDir dir;
      Connection main;
      Connection version;
      std::string main_file() const { return (dir / "quorvane.db").string(); }
      std::string version_file() const { return (dir / "quorvane.version.db").string(); }
    };
    // A copy of the template with `meanwhile` written, and the restore's plan when planned.
    auto fresh_copy = [&](Copy& copy, std::optional<rollback::RestorePlan>& plan) {
      copy_database(main_template, copy.dir / "quorvane.db");
      copy_database(version_template, copy.dir / "quorvane.version.db");
      auto main_opened = Connection::open_read_write(copy.main_file());
      ASSERT_TRUE(main_opened) << main_opened.error();
      copy.main = std::move(*main_opened);
      ASSERT_TRUE(copy.main.exec("PRAGMA foreign_keys = ON;"));
      auto version_opened = Connection::open_read_write(copy.version_file());
      ASSERT_TRUE(version_opened) << version_opened.error();
      copy.version = std::move(*version_opened);
      if (!planned) {
        ASSERT_TRUE(copy.main.exec(meanwhile));
        return;
      }
      auto reader = Connection::open(copy.main_file(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader) << reader.error();
      rollback::RowWatch watch;
      watch.start(copy.main);
      ASSERT_TRUE(read_transaction::begin_now(*reader));
      auto planning = rollback::plan_restore(*reader, *state);
      read_transaction::end(*reader);
      ASSERT_TRUE(planning) << planning.error();
      ASSERT_TRUE(copy.main.exec(meanwhile));
      planning->changed = watch.stop();
      plan = std::move(*planning);
    };
    auto restore = [&](Copy& copy, const std::optional<rollback::RestorePlan>& plan) {
      return rollback::restore_project_state(copy.main, copy.version, *snapshot, *state, plan ? &*plan : nullptr);
    };

    std::string restored_main;
    std::string restored_version;
    {
      Copy reference;
      std::optional<rollback::RestorePlan> plan;
      fresh_copy(reference, plan);
      ASSERT_TRUE(restore(reference, plan));
      restored_main = testing::masked_digest(reference.main_file());
      restored_version = testing::masked_digest(reference.version_file());
    }

    testing::FaultVfs vfs;
    const int writes = testing::run_fault_loop(vfs, 2000, [&](int n) {
      Copy copy;
      std::optional<rollback::RestorePlan> plan;
      fresh_copy(copy, plan);
      const std::string old_main = database_digest(copy.main_file());
      const std::string old_version = database_digest(copy.version_file());
      vfs.arm(n);
      auto restored = restore(copy, plan);
      vfs.disarm();
      if (restored) {
        EXPECT_EQ(testing::masked_digest(copy.main_file()), restored_main);
        // The restore's record commits after the restore: losing it is logged, not a failure.
        const std::string version_now = testing::database_digest(copy.version_file());
        if (version_now != old_version) {
          EXPECT_EQ(testing::masked_digest(copy.version_file()), restored_version);
        }
      } else {
        EXPECT_EQ(database_digest(copy.main_file()), old_main) << restored.error();
        EXPECT_EQ(database_digest(copy.version_file()), old_version) << restored.error();
      }
      EXPECT_EQ(integrity(copy.main_file()), "ok");
      EXPECT_EQ(integrity(copy.version_file()), "ok");
      if (restored) return;
      // The next attempt is a rollback asked again: planned afresh, where it was planned.
      std::optional<rollback::RestorePlan> again_plan;
      if (planned) {
        auto reader = Connection::open(copy.main_file(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(read_transaction::begin_now(*reader));
        auto planning = rollback::plan_restore(*reader, *state);
        read_transaction::end(*reader);
        ASSERT_TRUE(planning) << planning.error();
        again_plan = std::move(*planning);
      }
      auto again = restore(copy, again_plan);
      ASSERT_TRUE(again) << "the restore after the fault failed: " << again.error();
      EXPECT_EQ(testing::masked_digest(copy.main_file()), restored_main);
      EXPECT_EQ(testing::masked_digest(copy.version_file()), restored_version);
    });
    EXPECT_GT(writes, 4);
  }
};

TEST_F(RestoreFaultLoopTest, EveryFailedWriteLeavesBothDatabasesOldOrRestored) { run_loop(false, ""); }

TEST_F(RestoreFaultLoopTest, EveryFailedWriteOfAPlannedRestoreLeavesBothDatabasesOldOrRestored) {
  // Written after the plan was read: a row it found restored, edited; another, deleted.
  run_loop(true, "UPDATE context_node SET content = 'edited meanwhile' WHERE id = 'n2';"
                 "DELETE FROM file_mapping WHERE id = 'm3';");
}

}  // namespace
}  // namespace quorvane::db
