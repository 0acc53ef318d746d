#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/sink.h"
#include "support/log_capture.h"

namespace quorvane::logging {
namespace {

using testing::LogCapture;

TEST(LogTargetTest, ModulePathComesFromTheSourceFile) {
  struct Case {
    std::string_view file;
    std::string_view target;
  };
  const Case cases[] = {
      {"/work/repo/src/db/open.cpp", "quorvane::db::open"},
      {"/home/me/src/quorvane/src/api/middleware/trace.cpp", "quorvane::api::middleware::trace"},
      {"src/logging/init.h", "quorvane::logging::init"},
      {"/work/repo/src/main.cpp", "quorvane::main"},
      {"/work/repo/tests/db/open_test.cpp", "quorvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_of(c.file), c.target) << c.file;
}

TEST(LogTargetTest, EventsCarryTheirTarget) {
  LogCapture logs;
  info("from a test");
  emit(target::http, Level::Info, "request finished", {{"status", 200}});

  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, target_of(__FILE__));
  EXPECT_EQ(records[1].target, "http");
  EXPECT_EQ(records[1].field("status"), "200");
}

TEST(LogSpanTest, EventsCarryTheActiveSpansOfTheirThread) {
  LogCapture logs;
  {
    Span handler("get_project", {{"project_id", "p1"}});
    {
      Span step("load");
      info("inside both");
    }
    info("inside one");
  }
  info("outside");

  auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[0].spans.size(), 2u);
  EXPECT_EQ(records[0].spans[0].name, "get_project");
  EXPECT_EQ(records[0].spans[0].fields.at(0).value, "p1");
  EXPECT_EQ(records[0].spans[1].name, "load");
  ASSERT_EQ(records[1].spans.size(), 1u);
  EXPECT_EQ(records[1].spans[0].name, "get_project");
  EXPECT_TRUE(records[2].spans.empty());
}

TEST(LogSinkTest, EventsMoreVerboseThanTheSinkWantsNeverReachIt) {
  std::vector<std::string> seen;
  Sink previous = set_sink([&](Record&& record) { seen.push_back(record.message); }, Level::Info);
  EXPECT_TRUE(level_enabled(Level::Info));
  EXPECT_FALSE(level_enabled(Level::Debug));
  debug("too verbose");
  emit(target::http, Level::Trace, "far too verbose");
  info("wanted");
  emit(target::http, Level::Warn, "also wanted");
  set_sink(std::move(previous));

  EXPECT_EQ(seen, (std::vector<std::string>{"wanted", "also wanted"}));
  // The previous sink (a capture, or the default) takes every level again.
  EXPECT_TRUE(level_enabled(Level::Trace));
}

// How many calls of a sink are under way at once when four threads log together: each call
// waits (up to 300 ms) for a second call to join it.
int most_calls_at_once(bool concurrent) {
  std::atomic<int> inside{0}, most{0};
  Sink sink = [&](Record&&) {
        int now = ++inside;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        now = std::max(now, inside.load());
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      };
  Sink previous = concurrent ? set_concurrent_sink(std::move(sink), Level::Info) : set_sink(std::move(sink), Level::Info);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { info("side by side"); });
  for (auto& thread : threads) thread.join();
  set_sink(std::move(previous));
  return most.load();
}

TEST(LogSinkTest, OnlyAConcurrentSinkIsCalledFromSeveralThreadsAtOnce) {
  // The request log is written by every network thread: its sink must not make them queue.
  EXPECT_GE(most_calls_at_once(true), 2);
  EXPECT_EQ(most_calls_at_once(false), 1);
}

}  // namespace
}  // namespace quorvane::logging
