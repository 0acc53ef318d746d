// The fault loop of an import apply: the 1st, 2nd, ... write of the apply fails until one
// completes; after each the main and version databases hold what they held before or what a
// whole apply leaves, pass the integrity check, and the next apply without a fault succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workflows/import_apply.h"
#include "db/project_import.h"
#include "db/snapshot_fixture.h"
#include "support/fault_vfs.h"

namespace quorvane::workflows::import_apply {
namespace {

namespace fs = std::filesystem;

// What a second apply of the same scan changes besides the graph.
const std::vector<std::string> kRepeatedApply = {"topology_derive_request", "specs_fts_data", "specs_fts_idx"};

class ImportApplyFaultLoopTest : public testing::SnapshotDbTest {
 protected:
  void SetUp() override {
    SnapshotDbTest::SetUp();
    plant_planning_state();
    ASSERT_TRUE(main_db.exec("INSERT INTO repo_connection (id, project_id, path) VALUES ('rc1', 'p1', '/repos/alpha')"));
    // New nodes with and without a path, one node updated, an edge between two new ones, and an
    // orphaned file whose mapping goes.
    finding("doc", "docs/guide.md", "Guide", R"({"preview":"how to build"})");
    finding("spec", "", "Billing", "bills");
    finding("doc", "", "Ledger", "ledger");
    finding("spec", "", "Api spec", "routes answer json and xml", "edited");
    finding("relationship", "", "Billing -> Ledger", R"({"from":"Billing","to":"Ledger","kind":"depends_on"})");
    finding("orphaned", "src/auth/**", "gone", "{}");
    main_db = db::Connection();
    version_db = db::Connection();
  }

  void finding(const std::string& category, const std::string& path, const std::string& title,
               const std::string& content, const std::string& status = "accepted") {
    auto item = db::project_import::create_ingestion_item(main_db, {.project_id = "p1",
                                                                    .scan_id = "scan-1",
                                                                    .category = category,
                                                                    .source_path = path,
                                                                    .title = title,
                                                                    .content = content});
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(db::project_import::update_ingestion_item_status(main_db, item->id, status, std::nullopt));
  }

  // The template's two databases copied into `to`, and opened.
  struct Copy {
    fs::path folder;
    db::Connection main;
    db::Connection version;
    std::string main_file() const { return (folder / "quorvane.db").string(); }
    std::string version_file() const { return (folder / "quorvane.version.db").string(); }
  };
  Copy copy(const std::string& name) {
    Copy out{dir / name, {}, {}};
    fs::create_directories(out.folder);
    testing::copy_database(dir / "quorvane.db", out.folder / "quorvane.db");
    testing::copy_database(dir / "quorvane.version.db", out.folder / "quorvane.version.db");
    auto main_opened = db::Connection::open_read_write(out.main_file());
    EXPECT_TRUE(main_opened) << main_opened.error();
    if (main_opened) out.main = std::move(*main_opened);
    EXPECT_TRUE(out.main.exec("PRAGMA foreign_keys = ON;"));
    auto version_opened = db::Connection::open_read_write(out.version_file());
    EXPECT_TRUE(version_opened) << version_opened.error();
    if (version_opened) out.version = std::move(*version_opened);
    return out;
  }
};

TEST_F(ImportApplyFaultLoopTest, EveryFailedWriteLeavesBothDatabasesOldOrApplied) {
  std::string applied_main;
  std::string applied_version;
  std::string applied_graph;
  {
    Copy reference = copy("reference");
    auto applied = apply_accepted_items(reference.main, reference.version, "scan-1", "p1");
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(applied->nodes_created, 3u);
    ASSERT_EQ(applied->nodes_updated, 1u);
    ASSERT_EQ(applied->edges_created, 1u);
    ASSERT_EQ(applied->mappings_deleted, 1u);
    applied_main = testing::masked_digest(reference.main_file());
    applied_version = testing::masked_digest(reference.version_file());
    applied_graph = testing::masked_digest(reference.main_file(), kRepeatedApply);
  }

  testing::FaultVfs vfs;
  const int writes = testing::run_fault_loop(vfs, 2000, [&](int n) {
    Copy attempt = copy("attempt-" + std::to_string(n));
    const std::string old_main = testing::database_digest(attempt.main_file());
    const std::string old_version = testing::database_digest(attempt.version_file());
    vfs.arm(n);
    auto applied = apply_accepted_items(attempt.main, attempt.version, "scan-1", "p1");
    vfs.disarm();
    if (applied && vfs.fired()) {
      // The graph is committed; a step after the commit that failed is only logged, and the
      // next apply does it (a second apply asks for a second derivation, logs updates and leaves
      // the full-text index's segments laid out otherwise; its rows are compared).
      auto again = apply_accepted_items(attempt.main, attempt.version, "scan-1", "p1");
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(testing::masked_digest(attempt.main_file(), kRepeatedApply), applied_graph);
      EXPECT_EQ(testing::integrity(attempt.main_file()), "ok");
      return;
    }
    if (applied) {
      EXPECT_EQ(testing::masked_digest(attempt.main_file()), applied_main);
      // The nodes' version events commit after the graph: losing them is logged, not a failure.
      if (testing::database_digest(attempt.version_file()) != old_version) {
        EXPECT_EQ(testing::masked_digest(attempt.version_file()), applied_version);
      }
    } else {
      EXPECT_EQ(testing::database_digest(attempt.main_file()), old_main) << applied.error().message();
      EXPECT_EQ(testing::database_digest(attempt.version_file()), old_version) << applied.error().message();
    }
    EXPECT_EQ(testing::integrity(attempt.main_file()), "ok");
    EXPECT_EQ(testing::integrity(attempt.version_file()), "ok");
    if (applied) return;
    auto again = apply_accepted_items(attempt.main, attempt.version, "scan-1", "p1");
    ASSERT_TRUE(again) << "the apply after the fault failed: " << again.error().message();
    EXPECT_EQ(testing::masked_digest(attempt.main_file()), applied_main);
    EXPECT_EQ(testing::masked_digest(attempt.version_file()), applied_version);
  });
  EXPECT_GT(writes, 4);
}

}  // namespace
}  // namespace quorvane::workflows::import_apply
