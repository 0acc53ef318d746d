/*
 * Tests how copies of a database are made before a migration, found again and pruned, and how the
 * stored version is read that decides whether a copy is needed. The tests that touch the disk work
 * in a fresh temporary directory on a file called quorvane.db, plant copies beside it, make one
 * call and then look at which files remain. Copies are ranked by modification time, so the tests
 * set ages directly instead of waiting. Failures are provoked with a missing file, a file of plain
 * text and a database with a damaged table.
 */
#include "db/backup.h"

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/corrupt_helpers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::backup_names;
using testing::LogCapture;
using testing::TempDir;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a caller can set its time or open it straight away.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// A regular file named like a backup, with the given age.
fs::path place_file(const fs::path& path, std::chrono::seconds age) {
  write_file(path, "copy");
  // The time is set after the write, because writing would move it back to now.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

TEST(ReadUserVersionTest, GivesZeroUnlessTheFileHoldsAPositiveVersion) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> prepare;
    uint32_t expected;
  };
  // The version -4 has to come out as 0: a plain conversion to uint32_t would give 4294967292,
  // which is above any sensible target version.
  const std::vector<Case> cases = {
      {"missing file", [](const fs::path&) {}, 0},
      {"not a database", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); }, 0},
      {"no version set", [](const fs::path& p) { ASSERT_TRUE(testing::make_notes_database(p, 0)); }, 0},
      {"negative version", [](const fs::path& p) { ASSERT_TRUE(testing::make_notes_database(p, -4)); }, 0},
      {"version 7", [](const fs::path& p) { ASSERT_TRUE(testing::make_notes_database(p, 7)); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "quorvane.db";
    // An ASSERT inside the lambda returns from the lambda only, so after a failed preparation the
    // checks below still run and may report further failures.
    c.prepare(path);
    // SQLite can create a file merely by opening it, so the check after the read makes sure that
    // asking a missing database for its version does not bring one into being.
    const bool existed = fs::exists(path);
    EXPECT_EQ(backup::read_user_version(path), c.expected);
    EXPECT_EQ(fs::exists(path), existed);
  }
}

TEST(MaybeBackupTest, CopiesOnlyFilesBelowTheTargetVersion) {
  struct Case {
    int64_t version;
    bool copied;
  };
  // The target is 14. Version 9 is below it and is copied, 14 has nothing to migrate, and 0 counts
  // as no version at all, so it gives no copy although 0 < 14.
  for (const Case c : {Case{0, false}, Case{14, false}, Case{9, true}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    const fs::path path = dir / "quorvane.db";
    ASSERT_TRUE(testing::make_notes_database(path, c.version));
    LogCapture logs;
    maybe_backup_before_migration(path, 14, "quorvane.db");
    EXPECT_EQ(backup_names(dir.path()).size(), c.copied ? 1u : 0u);
    // The log line and the copy must come together: neither may appear without the other.
    EXPECT_EQ(logs.contains("pre-migration backup created"), c.copied);
  }
}

TEST(MaybeBackupTest, FailedCopyWarnsAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  ASSERT_TRUE(testing::make_notes_database(path, 9));
  // The damage spares the stored version, as the old_version of 9 checked below shows. The call
  // therefore gets past the version test and fails only while copying.
  ASSERT_TRUE(testing::damage_table(path, "notes"));
  LogCapture logs;

  maybe_backup_before_migration(path, 14, "quorvane.db");

  // The call hands back no result here, so a failed copy shows only as this one warning, and the
  // migration may go on.
  auto warned = logs.find("pre-migration backup failed; proceeding without backup");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("database"), "quorvane.db");
  EXPECT_EQ(warned[0].field("old_version"), "9");
  EXPECT_EQ(warned[0].field("error"), "backup: copy of a damaged database discarded: " + path.string());
  EXPECT_TRUE(backup_names(dir.path()).empty());
}

// Every failure leaves the directory as it was: no partial copy, and no earlier copy pruned.
TEST(CreateBackupTest, FailuresLeaveEarlierCopiesAndNoPartialCopy) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> prepare;
    std::string message_prefix;  // the database path follows unless noted
    bool message_ends_with_path;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "cannot back up missing database: ", true},
      {"not a database", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); },
       "backup: sqlite backup API failed: file is not a database", false},
      {"damaged",
       [](const fs::path& p) {
         ASSERT_TRUE(testing::make_notes_database(p, 9));
         ASSERT_TRUE(testing::damage_table(p, "notes"));
       },
       "backup: copy of a damaged database discarded: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "quorvane.db";
    // Three earlier copies, 1 to 3 hours old, already fill the number that is kept. If pruning ran
    // despite the failure and counted a fourth copy, the 3 hour one would vanish and the listings
    // would differ.
    for (int i = 1; i <= 3; ++i) {
      place_file(dir / ("quorvane.backup-v8-" + std::to_string(i) + ".db"), std::chrono::hours(i));
    }
    c.prepare(path);
    // Whole listings are compared, not counts, so a partial copy that took the place of a pruned
    // one would also be noticed.
    const auto before = backup_names(dir.path());

    auto copy = backup::create_pre_migration_backup(path, 9);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind(), ErrorKind::Other);
    EXPECT_EQ(copy.error().message(), c.message_prefix + (c.message_ends_with_path ? path.string() : ""));
    EXPECT_EQ(backup_names(dir.path()), before);
  }
}

TEST(CreateBackupTest, FourthCopyKeepsTheThreeNewestByModificationTime) {
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  ASSERT_TRUE(testing::make_notes_database(path, 5));
  // The name's version and time play no part: the oldest file carries the latest name.
  place_file(dir / "quorvane.backup-v4-9000.db", 3h);
  place_file(dir / "quorvane.backup-v4-1000.db", 1h);
  place_file(dir / "quorvane.backup-v4-2000.db", 2h);

  // The new copy is the youngest of four, so those aged 1 and 2 hours stay with it and the one
  // aged 3 hours goes, although its name ends in 9000.
  auto copy = backup::create_pre_migration_backup(path, 5);
  ASSERT_TRUE(copy) << copy.error();

  auto names = backup_names(dir.path());
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(fs::exists(*copy));
  EXPECT_TRUE(fs::exists(dir / "quorvane.backup-v4-1000.db"));
  EXPECT_TRUE(fs::exists(dir / "quorvane.backup-v4-2000.db"));
  EXPECT_FALSE(fs::exists(dir / "quorvane.backup-v4-9000.db"));
  EXPECT_EQ(backup::find_latest_backup(path), *copy);
}

TEST(PruneTest, OnlyTheDatabasesOwnRegularFilesCount) {
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  for (int i = 1; i <= 4; ++i) place_file(dir / fmt::format("quorvane.backup-v1-{}.db", i), std::chrono::hours(i));
  // A directory named like a copy, newer than every copy.
  const fs::path directory = dir / "quorvane.backup-v1-0.db";
  fs::create_directory(directory);
  // The version database's copies share the main database's leading word only.
  const fs::path other = place_file(dir / "quorvane.version.backup-v1-5.db", 10h);

  // The copies are 1 to 4 hours old, so keeping three drops number 4. Had the directory taken one
  // of the three places, number 3 would be gone too; had the 10 hour old file counted, it would
  // have been the first to go.
  backup::prune_old_backups(path, 3);

  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir / "quorvane.backup-v1-3.db"));
  EXPECT_FALSE(fs::exists(dir / "quorvane.backup-v1-4.db"));
  EXPECT_EQ(backup::find_latest_backup(path), dir / "quorvane.backup-v1-1.db");
}

// Opening a copy read-only (as someone inspecting it would) leaves SQLite's -wal and -shm files
// beside it, named like a copy and newer than every copy. They are not copies: they must
// neither be named as the newest copy nor push real copies out of the three that are kept.
TEST(PruneTest, SqliteSideFilesOfACopyAreNotCopies) {
  TempDir dir;
  const fs::path path = dir / "quorvane.db";
  std::vector<fs::path> copies;
  for (int i = 1; i <= 3; ++i) {
    const fs::path copy = dir / fmt::format("quorvane.backup-v{}-{}.db", i, i);
    ASSERT_TRUE(testing::make_notes_database(copy, i));
    // The ages are 9, 8 and 7 hours, which makes the last copy the newest. The time is set after
    // the database is written, for writing changes it.
    fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    copies.push_back(copy);
  }
  for (int i = 0; i < 3; ++i) {
    // Reading the version is what leaves the side files behind, so this loop is preparation as
    // well as a check.
    EXPECT_EQ(backup::read_user_version(copies[i]), static_cast<uint32_t>(i + 1));
    // Without the side files the rest of the test would pass and prove nothing, hence ASSERT
    // rather than EXPECT.
    ASSERT_TRUE(fs::exists(copies[i].string() + "-wal"));
    ASSERT_TRUE(fs::exists(copies[i].string() + "-shm"));
  }
  std::ofstream(copies[0].string() + "-journal") << "journal";
  const fs::path newest = copies.back();

  EXPECT_EQ(backup::find_latest_backup(path), newest);
  backup::prune_old_backups(path, 3);
  for (const auto& copy : copies) EXPECT_TRUE(fs::exists(copy)) << copy;

  // A pruned copy takes its side files with it.
  backup::prune_old_backups(path, 1);
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(newest.string() + "-wal"));
  for (int i = 0; i < 2; ++i) {
    // The empty suffix stands for the copy itself. Only the first copy was given a -journal file,
    // so for the second that check holds in any case.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(copies[i].string() + suffix)) << copies[i] << suffix;
    }
  }
}

TEST(FindLatestBackupTest, NoneWithoutCopiesOrDirectory) {
  TempDir dir;
  write_file(dir / "quorvane.db", "");
  EXPECT_EQ(backup::find_latest_backup(dir / "quorvane.db"), std::nullopt);
  // A directory that does not exist gives the same empty answer as one without copies, not an
  // error.
  EXPECT_EQ(backup::find_latest_backup(dir / "missing" / "quorvane.db"), std::nullopt);
}

TEST(PathTextTest, ReplacesInvalidUtf8) {
  EXPECT_EQ(backup::path_text("/tmp/caf\xC3\xA9/q.db"), "/tmp/caf\xC3\xA9/q.db");
  // Each stray byte gets its own replacement character, EF BF BD: FF can never occur in UTF-8, and
  // C3 needs a continuation byte but is followed by a slash.
  EXPECT_EQ(backup::path_text("/tmp/a\xFF\xC3/q.db"), "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD/q.db");
  // E2 82 is the start of a three-byte character cut short, and the two bytes together give one
  // replacement character, not two.
  EXPECT_EQ(backup::path_text("/tmp/\xE2\x82/q.db"), "/tmp/\xEF\xBF\xBD/q.db");
}

}  // namespace
}  // namespace quorvane::db
