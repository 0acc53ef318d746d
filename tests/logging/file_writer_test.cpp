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

TEST(DailyFileWriterTest, UtcMidnightStartsANewFileWhateverTheLocalDate) {
  TempDir dir;
  const auto midnight = sys_days{2026y / May / 1};
  {
    // Ten hours west of UTC all three events fall on the local 30 April.
    ScopedEnv tz("TZ", "XYZ+10");
    tzset();
    DailyFileWriter writer(dir.path(), "quorvane.log");
    writer.submit(midnight - 1ms, "before");
    writer.submit(midnight, "after");
    writer.submit(midnight + 1h, "later");
    ASSERT_TRUE(writer.flush(5s));
  }
  tzset();

  EXPECT_EQ(read_file(dir / "quorvane.log.2026-04-30"), "before\n");
  EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-01"), "after\nlater\n");
}

TEST(DailyFileWriterTest, ContinuesTheDaysFileAndDropsLinesAfterStop) {
  TempDir dir;
  const auto day = sys_days{2026y / May / 2} + 8h;
  {
    std::ofstream(dir / "quorvane.log.2026-05-02") << "earlier run\n";
  }
  DailyFileWriter writer(dir.path(), "quorvane.log");
  writer.submit(day, "this run");
  writer.stop(5s);
  writer.submit(day, "too late");

  EXPECT_EQ(read_file(dir / "quorvane.log.2026-05-02"), "earlier run\nthis run\n");
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST(DailyFileWriterTest, FullQueueDropsNewLinesWithoutWaiting) {
  TempDir dir;
  DailyFileWriter writer(dir.path(), "quorvane.log", 0);
  writer.submit(sys_days{2026y / May / 2}, "dropped");
  ASSERT_TRUE(writer.flush(5s));

  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_FALSE(fs::exists(dir / "quorvane.log.2026-05-02"));
}

}  // namespace
}  // namespace quorvane::logging
