/*
 * Feeds records to a LogWriter and compares what comes out of its three outputs: the console
 * stream, the JSON lines in the log folder and the crash reporter. The fixture owns all three and
 * hands them to a writer that each test creates for itself. Records pass through a bounded queue,
 * so a test calls stop or flush before it reads anything back. Reading goes by file path rather
 * than through the writer's own stream, and so shows only what has really left the buffers.
 */
#include "logging/writer.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/crash_report.h"
#include "logging/format.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;

// Sixty-four hex digits, a run of sixteen repeated four times. The masking test searches for the
// whole string, so one unmasked copy in an output fails it.
const std::string kWriterToken = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the test.
std::string read_log_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. The line counts compared below
// depend on this.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A writer with a console file and a log folder of its own.
class LogWriterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, which is why it checks
  // console for null.
  void SetUp() override {
    console = std::fopen((dir / "console.txt").c_str(), "w+");
    ASSERT_NE(console, nullptr);
    fs::create_directory(dir / "logs");
  }
  void TearDown() override {
    if (console) std::fclose(console);
  }

  LogOutputs outputs() {
    return LogOutputs{.console = console,
                      .colour = false,
                      .file_dir = dir / "logs",
                      .file_prefix = "quorvane.log",
                      .crash = crash};
  }
  std::vector<std::string> console_lines() { return split_lines(read_log_file(dir / "console.txt")); }
  // Directory order is unspecified, so lines are in written order only within one file. A line
  // that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> file_lines() {
    std::vector<nlohmann::json> out;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
      for (const auto& line : split_lines(read_log_file(entry.path()))) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Declared first so that it is destroyed last, after the members that may still use the folder.
  TempDir dir;
  std::FILE* console = nullptr;
  std::shared_ptr<CrashReporter> crash = std::make_shared<CrashReporter>(crash_report_settings_from_env());
  // One time for all records of a test, so order has to be read from messages and fields.
  const system_clock::time_point now = system_clock::now();
};

// A queue far smaller than what is logged makes the loggers wait for room: nothing is lost and
// each thread's lines keep their order in both outputs.
TEST_F(LogWriterTest, AFullQueueMakesLoggersWaitAndLosesNothing) {
  // Four threads with 500 records each push 2000 records through a queue of 8.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  LogWriter writer(outputs(), 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        writer.submit(Record{Level::Info, "line", {{"thread", t}, {"n", i}}, "quorvane::test"}, now);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer.stop(10s);

  EXPECT_EQ(writer.dropped(), 0u);
  auto lines = file_lines();
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  // next[t] is the n expected next from thread t. Threads may interleave freely: 2/0, 0/0, 2/1
  // passes, while 2/1 before 2/0 fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int thread = line["fields"]["thread"];
    EXPECT_EQ(line["fields"]["n"], next[thread]++) << line.dump();
  }
  auto console_text = console_lines();
  ASSERT_EQ(console_text.size(), lines.size());
  std::fill(next.begin(), next.end(), 0);
  for (const auto& line : console_text) {
    auto thread_at = line.find("thread=");
    ASSERT_NE(thread_at, std::string::npos) << line;
    // "thread=" is seven characters long, and one character is read after it, so this holds for
    // thread numbers 0 to 9 only.
    int thread = line[thread_at + 7] - '0';
    EXPECT_NE(line.find(" n=" + std::to_string(next[thread]++)), std::string::npos) << line;
  }
}

TEST_F(LogWriterTest, StopWritesEverythingQueuedAndLaterEventsAreCountedAsDropped) {
  LogWriter writer(outputs());
  for (int i = 0; i < 1000; ++i) writer.submit(Record{Level::Info, "queued " + std::to_string(i), {}}, now);
  writer.stop(10s);
  // Submitted after stop, this record reaches neither file and raises dropped() to 1, while both
  // outputs stay at 1000 lines.
  writer.submit(Record{Level::Info, "too late", {}}, now);

  auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front()["fields"]["message"], "queued 0");
  EXPECT_EQ(lines.back()["fields"]["message"], "queued 999");
  EXPECT_EQ(console_lines().size(), 1000u);
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST_F(LogWriterTest, EveryOutputGetsTheMaskedEventAndFlushWaitsForAll) {
  LogWriter writer(outputs());
  Record request{Level::Info, "finished processing request", {{"status", 200}}, "http"};
  // The token sits in a span field here and in an event field below, so masking has to cover both
  // places.
  request.spans = {SpanRecord{"request", {{"method", "GET"}, {"uri", "/api/v1/projects?token=" + kWriterToken}}}};
  writer.submit(std::move(request), now);
  writer.submit(Record{Level::Error, "refused", {{"header", "Bearer " + kWriterToken}}, "http"}, now);
  ASSERT_TRUE(writer.flush(10s));

  std::string console_text = read_log_file(dir / "console.txt");
  std::string file_text;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) file_text += read_log_file(entry.path());
  std::string report = crash->reports().at(0).dump();
  for (const std::string& text : {console_text, file_text, report}) {
    EXPECT_EQ(text.find(kWriterToken), std::string::npos) << text;
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  }
  EXPECT_EQ(file_lines().at(0)["span"]["uri"], "/api/v1/projects?token=[REDACTED]");
  // Two records went in but one breadcrumb is expected: the Info event left it, and the Error
  // event became the report.
  ASSERT_EQ(crash->breadcrumbs().size(), 1u);
  EXPECT_EQ(crash->breadcrumbs()[0]["message"], "finished processing request");
}

// flush() returns only once every line submitted before it is out of the console's buffer,
// also while another thread keeps the queue from ever running dry. The console's buffer is
// large, so nothing but a flush of it puts a line in the file.
TEST_F(LogWriterTest, FlushAmidABusyLoggerFindsEveryEarlierLineOnTheConsole) {
  // setvbuf has to come before any other operation on the stream, hence before the writer exists.
  ASSERT_EQ(std::setvbuf(console, nullptr, _IOFBF, 1 << 20), 0);
  LogWriter writer(outputs(), 64);
  std::atomic<bool> done{false};
  std::thread busy([&] {
    for (int i = 0; !done; ++i) writer.submit(Record{Level::Info, "busy " + std::to_string(i), {}}, now);
  });
  for (int round = 0; round < 10; ++round) {
    const std::string marker = "marker " + std::to_string(round) + " ";
    writer.submit(Record{Level::Info, marker, {}}, now);
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_NE(read_log_file(dir / "console.txt").find(marker), std::string::npos) << marker;
  }
  done = true;
  // The thread uses writer and done by reference, so it must end before they go out of scope.
  busy.join();
}

}  // namespace
}  // namespace quorvane::logging
