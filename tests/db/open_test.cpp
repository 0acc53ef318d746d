#include "db/open.h"

#include <chrono>

#include <gtest/gtest.h>

#include "db/backup.h"
#include "db/corrupt_helpers.h"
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

const Opener kOpeners[] = {
    {"main", &db::open, "quorvane.db", "quorvane.db", 14},
    {"version", &db::open_version, "quorvane.version.db", "version.db", 1},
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
  EXPECT_EQ(failed[0].field("error"), conn.error().message());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace quorvane::db
