#include "db/health.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/backup.h"
#include "db/corrupt_helpers.h"
#include "db/open.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;
using health::CorruptionAlert;
using testing::LogCapture;
using testing::TempDir;

// What the opening of a damaged main database fails with: the same text, naming the file too.
QuorvaneError corrupted_at(const std::filesystem::path& path) {
  return QuorvaneError::other("quorvane.db (" + path.string() +
                              "): database corruption detected. Recovery should be attempted manually.");
}

const char* const kFailedLog =
    "integrity check FAILED — corruption detected; pre-migration backup may be available";

// The pending-alert list is process-wide: every test starts and ends with it empty.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override { health::take_pending_alerts(); }
  void TearDown() override { health::take_pending_alerts(); }

  static std::vector<std::string> messages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& record : logs.records()) out.push_back(record.message);
    return out;
  }

  TempDir dir;
};

TEST_F(HealthTest, HealthyDatabasePassesWithoutAlert) {
  ASSERT_TRUE(testing::make_notes_database(dir / "quorvane.db", 0));
  auto conn = Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(conn);
  LogCapture logs;

  ASSERT_TRUE(health::run_startup_health_check(*conn, "quorvane.db", dir / "quorvane.db"));

  EXPECT_EQ(messages(logs), (std::vector<std::string>{"running startup health check", "WAL checkpoint complete",
                                                      "integrity check passed"}));
  EXPECT_TRUE(health::take_pending_alerts().empty());
}

TEST_F(HealthTest, FailedCheckpointOnlyWarns) {
  ASSERT_TRUE(testing::make_notes_database(dir / "quorvane.db", 0));
  auto conn = Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(conn);
  // A checkpoint cannot run inside an open write transaction.
  auto tx = Transaction::begin(*conn);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn->execute("INSERT INTO notes (body) VALUES (?1)", std::string("delta")));
  LogCapture logs;

  ASSERT_TRUE(health::run_startup_health_check(*conn, "quorvane.db", dir / "quorvane.db"));

  auto warned = logs.find("WAL checkpoint warning");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("database"), "quorvane.db");
  EXPECT_TRUE(warned[0].field("error").starts_with("WAL checkpoint failed: ")) << warned[0].field("error");
  EXPECT_TRUE(logs.contains("integrity check passed"));
  EXPECT_TRUE(health::take_pending_alerts().empty());
}

TEST_F(HealthTest, CheckThatCannotRunFailsWithItsMessage) {
  const fs::path path = dir / "registry.db";
  std::ofstream(path) << std::string(4096, 'x');
  auto conn = Connection::open_read_write(path.string());
  ASSERT_TRUE(conn);
  LogCapture logs;

  auto checked = health::run_startup_health_check(*conn, "registry.db", path);

  const std::string failure = "integrity_check query failed: file is not a database";
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), QuorvaneError::other("registry.db: integrity check failed: " + failure));
  auto logged = logs.find("integrity check error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), failure);
  EXPECT_EQ(health::take_pending_alerts(),
            (std::vector<CorruptionAlert>{{"registry.db", "integrity check failed: " + failure, std::nullopt}}));
}

// Damage found after the schema step: the opening fails, one alert waits, and the file is
// left at the version it had before the opening.
TEST_F(HealthTest, DamagedMainDatabaseFailsOpeningAndQueuesOneAlert) {
  for (int64_t opening_version : {0, 9}) {
    SCOPED_TRACE(opening_version);
    TempDir case_dir;
    const fs::path path = case_dir / "quorvane.db";
    ASSERT_TRUE(testing::make_notes_database(path, opening_version));
    ASSERT_TRUE(testing::damage_table(path, "notes"));
    LogCapture logs;

    auto conn = db::open(path);

    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), corrupted_at(path));
    EXPECT_EQ(logs.find(kFailedLog).size(), 1u);
    EXPECT_FALSE(logs.contains("database connection opened"));
    EXPECT_EQ(backup::read_user_version(path), opening_version);
    EXPECT_TRUE(testing::backup_names(case_dir.path()).empty());

    auto alerts = health::take_pending_alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(nlohmann::ordered_json(alerts[0]).dump(),
              R"({"database":"quorvane.db","error":"integrity_check failed","backup_path":null})");
    EXPECT_TRUE(health::take_pending_alerts().empty());
  }
}

// Repeated failed starts of a damaged file must not push the last healthy copy out of the
// three copies that are kept: a copy of the damaged file is discarded instead.
TEST_F(HealthTest, RepeatedFailedOpeningsKeepTheHealthyCopy) {
  const fs::path path = dir / "quorvane.db";
  ASSERT_TRUE(testing::make_notes_database(path, 9));
  ASSERT_TRUE(db::open(path));
  auto names = testing::backup_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const fs::path healthy = dir / names[0];
  fs::last_write_time(healthy, fs::file_time_type::clock::now() - std::chrono::hours(1));

  // Damaged while at an older version, so every start tries to copy it again.
  ASSERT_TRUE(testing::set_user_version(path, 13));
  ASSERT_TRUE(testing::damage_table(path, "notes"));
  LogCapture logs;

  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    auto conn = db::open(path);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), corrupted_at(path));
    EXPECT_EQ(health::take_pending_alerts(),
              (std::vector<CorruptionAlert>{{"quorvane.db", "integrity_check failed", healthy.string()}}));
    EXPECT_EQ(testing::backup_names(dir.path()), names);
    EXPECT_EQ(backup::read_user_version(path), 13u);
  }
  EXPECT_EQ(testing::note_bodies(healthy), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(backup::read_user_version(healthy), 9u);
}

// A newer copy that is itself damaged (made by an earlier release, or damaged since) is passed
// over for the newest intact one; with no intact copy the newest is named.
TEST_F(HealthTest, AlertNamesTheNewestIntactCopy) {
  const fs::path path = dir / "quorvane.db";
  ASSERT_TRUE(testing::make_notes_database(path, 14));
  ASSERT_TRUE(testing::damage_table(path, "notes"));
  const fs::path intact = dir / "quorvane.backup-v9-1000.db";
  const fs::path damaged = dir / "quorvane.backup-v13-2000.db";
  ASSERT_TRUE(testing::make_notes_database(intact, 9));
  ASSERT_TRUE(testing::make_notes_database(damaged, 13));
  ASSERT_TRUE(testing::damage_table(damaged, "notes"));
  fs::last_write_time(intact, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(damaged, fs::file_time_type::clock::now() - std::chrono::hours(1));

  ASSERT_FALSE(db::open(path));
  EXPECT_EQ(health::take_pending_alerts(),
            (std::vector<CorruptionAlert>{{"quorvane.db", "integrity_check failed", intact.string()}}));
  // Looking at the copies leaves nothing beside them.
  EXPECT_FALSE(fs::exists(intact.string() + "-wal"));
  EXPECT_FALSE(fs::exists(damaged.string() + "-shm"));

  ASSERT_TRUE(testing::damage_table(intact, "notes"));
  fs::last_write_time(intact, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_FALSE(db::open(path));
  EXPECT_EQ(health::take_pending_alerts(),
            (std::vector<CorruptionAlert>{{"quorvane.db", "integrity_check failed", damaged.string()}}));
}

TEST_F(HealthTest, AlertsAreTakenOnceInRecordingOrder) {
  health::record_corruption({"quorvane.db", "integrity_check failed", "/data/quorvane.backup-v9-1.db"});
  health::record_corruption({"registry.db", "integrity_check failed", std::nullopt});

  auto alerts = health::take_pending_alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json(alerts[0]).dump(),
            R"({"database":"quorvane.db","error":"integrity_check failed","backup_path":"/data/quorvane.backup-v9-1.db"})");
  EXPECT_EQ(alerts[1].database, "registry.db");
  EXPECT_TRUE(health::take_pending_alerts().empty());
}

}  // namespace
}  // namespace quorvane::db
