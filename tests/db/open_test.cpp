#include "db/open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/backup.h"
#include "db/corrupt_helpers.h"
#include "db/health.h"
#include "db/version_schema.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;
using testing::backup_names;
using testing::LogCapture;
using testing::TempDir;

struct Opener {
  const char* label;
  Result<Connection> (*open)(const fs::path&);
  const char* file;
  const char* name;
  uint32_t target;
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const Opener& c, std::ostream* out) { *out << c.label; }

const Opener kOpeners[] = {
    {"main", &db::open, "quorvane.db", "quorvane.db", 14},
    {"version", &db::open_version, "quorvane.version.db", "version.db", db::version_schema::kVersionSchemaVersion},
    {"registry", &db::open_registry, "registry.db", "registry.db", 3},
};

class OpenTest : public ::testing::TestWithParam<Opener> {
 protected:
  TempDir dir;
  fs::path path() const { return dir / GetParam().file; }
};

TEST_P(OpenTest, CreatesMissingFileAtTargetAndReopensWithoutBackup) {
  const Opener& opener = GetParam();
  LogCapture logs;
  {
    auto conn = opener.open(path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(*conn->query_int64("PRAGMA busy_timeout"), 5000);
  }
  ASSERT_TRUE(fs::exists(path()));
  EXPECT_EQ(backup::read_user_version(path()), opener.target);

  auto opened = logs.find("database connection opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("database"), opener.name);
  EXPECT_EQ(opened[0].field("path"), path().string());

  // A file already at its target version is opened again as it is.
  ASSERT_TRUE(opener.open(path()));
  EXPECT_EQ(backup::read_user_version(path()), opener.target);
  EXPECT_TRUE(backup_names(dir.path()).empty());
  EXPECT_FALSE(logs.contains("pre-migration backup created"));
}

TEST_P(OpenTest, VersionAboveTargetIsSetToTargetWithoutBackup) {
  const Opener& opener = GetParam();
  ASSERT_TRUE(testing::make_notes_database(path(), opener.target + 5));
  ASSERT_TRUE(opener.open(path()));
  EXPECT_EQ(backup::read_user_version(path()), opener.target);
  EXPECT_TRUE(backup_names(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, OpenTest, ::testing::ValuesIn(kOpeners),
                         [](const auto& info) { return std::string(info.param.label); });

struct MigrationCase {
  Opener opener;
  int64_t old_version;
  const char* backup_prefix;  // the name before the milliseconds
};

void PrintTo(const MigrationCase& c, std::ostream* out) { *out << c.opener.label; }

int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class OpenMigrationTest : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(OpenMigrationTest, OlderFileIsCopiedAsideBeforeMigration) {
  const MigrationCase& param = GetParam();
  TempDir dir;
  const fs::path path = dir / param.opener.file;
  ASSERT_TRUE(testing::make_notes_database(path, param.old_version));
  LogCapture logs;

  const int64_t before = unix_millis();
  ASSERT_TRUE(param.opener.open(path));
  const int64_t after = unix_millis();
  EXPECT_EQ(backup::read_user_version(path), param.opener.target);

  auto names = backup_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = param.backup_prefix;
  ASSERT_TRUE(names[0].starts_with(prefix) && names[0].ends_with(".db")) << names[0];
  const std::string millis = names[0].substr(prefix.size(), names[0].size() - prefix.size() - 3);
  ASSERT_TRUE(!millis.empty() && millis.find_first_not_of("0123456789") == std::string::npos) << names[0];
  EXPECT_GE(std::stoll(millis), before);
  EXPECT_LE(std::stoll(millis), after);
  const fs::path copy = dir / names[0];
  EXPECT_EQ(backup::read_user_version(copy), param.old_version);
  EXPECT_EQ(testing::note_bodies(copy), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  auto created = logs.find("pre-migration backup created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].field("database"), param.opener.name);
  EXPECT_EQ(created[0].field("old_version"), std::to_string(param.old_version));
  EXPECT_EQ(created[0].field("latest_version"), std::to_string(param.opener.target));
  EXPECT_EQ(created[0].field("backup"), copy.string());

  // The migrated file needs no further copy.
  ASSERT_TRUE(param.opener.open(path));
  EXPECT_EQ(backup_names(dir.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, OpenMigrationTest,
    ::testing::Values(MigrationCase{kOpeners[0], 9, "quorvane.backup-v9-"},
                      MigrationCase{kOpeners[2], 2, "registry.backup-v2-"}),
    [](const auto& info) { return std::string(info.param.opener.label); });

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The main database holds every project's bearer token: whatever the umask, nobody but the
// owner reads it, its side files or its copies, and an older, wider file is narrowed.
TEST_P(OpenTest, FilesSideFilesAndCopiesAreOwnerOnly) {
  const Opener& opener = GetParam();
  const mode_t old_umask = ::umask(0022);
  {
    auto conn = opener.open(path());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::exists(path().string() + suffix)) << suffix;
      EXPECT_EQ(mode_of(path().string() + suffix), 0600u) << suffix;
    }
  }

  // A file left wide by an older release, with a copy beside it and an older version, so this
  // opening makes a new copy as well.
  ASSERT_TRUE(testing::set_user_version(path(), std::max<int64_t>(1, int64_t{opener.target} - 1)));
  const fs::path old_copy = dir / (fs::path(opener.file).stem().string() + ".backup-v1-1000.db");
  ASSERT_TRUE(testing::make_notes_database(old_copy, 1));
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(old_copy.c_str(), 0640), 0);
  // A file the owner made read-only stays read-only: only group and others lose access.
  const fs::path read_only_copy = dir / (fs::path(opener.file).stem().string() + ".backup-v1-2000.db");
  ASSERT_TRUE(testing::make_notes_database(read_only_copy, 1));
  ASSERT_EQ(::chmod(read_only_copy.c_str(), 0444), 0);

  ASSERT_TRUE(opener.open(path()));
  ::umask(old_umask);

  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(old_copy), 0600u);
  EXPECT_EQ(mode_of(read_only_copy), 0400u);
  for (const auto& name : backup_names(dir.path())) EXPECT_EQ(mode_of(dir / name) & 077, 0u) << name;
}

// A start that fails during migration leaves a healthy file as it was. Retrying must not take a
// copy each time: after a few failed starts the copy from before the first one would be gone.
TEST(OpenRetryTest, FailedMigrationsKeepTheCopyFromBeforeTheFirstAttempt) {
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  {
    // An old edge table with an event that points to an edge that no longer exists: the edge
    // migration refuses to finish, at every start.
    auto conn = Connection::open_read_write(path.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE context_edge (id TEXT PRIMARY KEY, source_node_id TEXT NOT NULL, target_node_id TEXT NOT NULL, "
        "relationship TEXT NOT NULL CHECK (relationship IN ('depends_on')), created_at TEXT NOT NULL);"
        "CREATE TABLE edge_change_event (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, source_node_id TEXT, "
        "target_node_id TEXT, user_action TEXT, prior_edge_id TEXT REFERENCES context_edge(id) ON DELETE SET NULL);"
        "INSERT INTO edge_change_event (id, project_id, prior_edge_id) VALUES ('ece', 'p', 'gone');"
        "PRAGMA user_version = 9;"));
  }
  LogCapture logs;

  std::vector<std::string> after_first;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto conn = db::open(path);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("context edge migration left dangling foreign keys"), std::string::npos);
    EXPECT_EQ(backup::read_user_version(path), 9u);
    if (attempt == 1) after_first = backup_names(dir.path());
    // Copies land in distinct milliseconds, as they would across real starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ASSERT_EQ(after_first.size(), 1u);
  auto names = backup_names(dir.path());
  EXPECT_LE(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), after_first[0]), names.end())
      << "the copy from before the first attempt was pruned";
  EXPECT_FALSE(logs.find("pre-migration backup already taken; file unchanged since").empty());
}

// A file that changed after its newest copy was taken (or whose copy is of another version, or
// damaged) is copied again.
TEST(OpenRetryTest, ChangedFileOrUnusableCopyIsCopiedAgain) {
  struct Case {
    const char* name;
    void (*after_copy)(const fs::path& file, const fs::path& copy);
  };
  const Case cases[] = {
      {"file_grew",
       [](const fs::path& file, const fs::path&) {
         auto conn = Connection::open_read_write(file.string());
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->exec("CREATE TABLE more (x); INSERT INTO more VALUES (randomblob(20000));"));
       }},
      {"file_written_after_copy",
       [](const fs::path& file, const fs::path& copy) {
         fs::last_write_time(file, fs::last_write_time(copy) + std::chrono::seconds(1));
       }},
      {"copy_damaged", [](const fs::path&, const fs::path& copy) { ASSERT_TRUE(testing::damage_table(copy, "notes")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "registry.db";
    ASSERT_TRUE(testing::make_notes_database(path, 2));
    auto copy = backup::create_pre_migration_backup(path, 2);
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_TRUE(backup::latest_copy_still_current(path, 2));
    EXPECT_FALSE(backup::latest_copy_still_current(path, 1));

    c.after_copy(path, *copy);

    EXPECT_FALSE(backup::latest_copy_still_current(path, 2));
  }
}

// A start that stops on a database says which file it is, whatever went wrong with it.
TEST(OpenFailureTest, FailuresNameTheDatabaseAndItsFile) {
  TempDir dir;
  const fs::path path = dir / "quorvane.version.db";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }

  (void)health::take_pending_alerts();
  auto conn = db::open_version(path);

  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::Database);
  EXPECT_EQ(conn.error().sqlite_primary_code(), SQLITE_NOTADB);
  EXPECT_TRUE(conn.error().message().starts_with("version.db (" + path.string() + "): ")) << conn.error().message();
  // A file that is no database at all is damage like any other: one alert, as for a failed check.
  auto alerts = health::take_pending_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].database, "version.db");
  EXPECT_EQ(alerts[0].error, "integrity check failed: file is not a database");
  EXPECT_EQ(alerts[0].backup_path, std::nullopt);
}

TEST(OpenFailureTest, ReadOnlyDatabaseIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  ASSERT_TRUE(testing::make_notes_database(path, 9));
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);

  auto conn = db::open(path);

  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("quorvane.db (" + path.string() + "): ")) << conn.error().message();
  EXPECT_EQ(mode_of(path), 0400u);
}

TEST(OpenFailureTest, PathWithNulByteFailsAsDatabaseError) {
  TempDir dir;
  const fs::path path((dir.path() / "quor").string() + std::string("\0vane.db", 8));
  LogCapture logs;

  auto conn = db::open(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::Database);
  auto failed = logs.find("database connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("database"), "quorvane.db");
  EXPECT_TRUE(conn.error().message().ends_with(failed[0].field("error"))) << conn.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace quorvane::db
