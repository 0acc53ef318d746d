/*
 * Checks DailyFile against real files in a temporary folder: lines are gathered with add, reach
 * the disk on write or at destruction, and go to the file named for the UTC date of their time.
 * Times are fixed values, so the results don't depend on the day the tests run.
 */
#include "logging/file_writer.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DailyFileTest, UtcMidnightStartsANewFileWhateverTheLocalDate) {
  TempDir dir;
  const auto midnight = sys_days{2026y / May / 1};
  {
    // Ten hours west of UTC all three events fall on the local 30 April.
    ScopedEnv tz("TZ", "XYZ+10");
    // Changing TZ alone may leave the C library on the zone it read earlier; the call after the
    // block rereads the variable so that later tests don't inherit this one.
    tzset();
    DailyFile file(dir.path(), "quorvane.log");
    // One millisecond before midnight is still 30 April in UTC, while midnight itself already
    // belongs to 1 May. A single write has to split the batch over both files.
    file.add(midnight - 1ms, "before");
    file.add(midnight, "after");
    file.add(midnight + 1h, "later");
    file.write();
  }
  tzset();

  EXPECT_EQ(read_file(dir / "quorvane.log.2026-04-30"), "before\n");
  EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-01"), "after\nlater\n");
}

TEST(DailyFileTest, ContinuesTheDaysFileAndWritesWhatIsGatheredWhenDestroyed) {
  TempDir dir;
  const auto day = sys_days{2026y / May / 2} + 8h;
  {
    std::ofstream(dir / "quorvane.log.2026-05-02") << "earlier run\n";
  }
  {
    DailyFile file(dir.path(), "quorvane.log");
    file.add(day, "first");
    file.write();
    EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-02"), "earlier run\nfirst\n");
    // No write follows, so only the destructor at the block's end can put this line on disk.
    file.add(day + 1s, "gathered, not yet written");
    EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-02"), "earlier run\nfirst\n");
  }

  EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-02"), "earlier run\nfirst\ngathered, not yet written\n");
}

TEST(DailyFileTest, ADayThatCannotBeOpenedLosesOnlyItsOwnLines) {
  TempDir dir;
  // A folder where the first day's file would go.
  fs::create_directory(dir / "quorvane.log.2026-05-02");
  ::testing::internal::CaptureStderr();
  {
    DailyFile file(dir.path(), "quorvane.log");
    // Both days are in one batch, with the failing one first: its error must not keep the next day
    // from being written.
    file.add(sys_days{2026y / May / 2} + 23h, "lost");
    file.add(sys_days{2026y / May / 3}, "kept");
    file.write();
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("could not open log file"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-03"), "kept\n");
}

}  // namespace
}  // namespace quorvane::logging
