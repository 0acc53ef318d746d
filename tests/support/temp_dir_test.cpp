#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// A folder still written in by another thread while the test ends (as a database closing its
// journal would) is removed all the same.
TEST(TempDirTest, GoesWhollyWhileAnotherThreadStillWritesInIt) {
  fs::path path;
  std::atomic<bool> stop{false};
  std::thread writer;
  {
    TempDir dir;
    path = dir.path();
    fs::create_directories(dir / "deep" / "er");
    for (int i = 0; i < 200; ++i) std::ofstream(dir / "deep" / ("f" + std::to_string(i))) << i;
    writer = std::thread([&stop, busy = dir / "deep" / "er"] {
      // Creates and deletes a journal-like file for as long as its folder exists.
      while (!stop) {
        std::ofstream(busy / "journal") << "x";
        std::error_code ec;
        fs::remove(busy / "journal", ec);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  writer.join();
  const bool left = fs::exists(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  EXPECT_FALSE(left) << path;
}

}  // namespace
}  // namespace quorvane::testing
