#include "logging/refusals.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quorvane::logging {
namespace {

using namespace std::chrono_literals;

TEST(RequestTextTest, BoundsWhatALineCopiesFromARequest) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"/api/v1/health", 256, "/api/v1/health"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(7000, 'a'), 256, std::string(256, 'a') + "... (7000 bytes)"},
      // Never half a character: the cut moves back to the character's first byte.
      {"ab" + euro + "cd", 3, "ab... (7 bytes)"},
      {"ab" + euro + "cd", 5, "ab" + euro + "... (7 bytes)"},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_text(c.text, c.limit), c.expected) << c.text.size();
}

TEST(RefusalLogTest, RepeatsWithinAWindowBecomeOneLineWithTheirCount) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RefusalLog refusals([&] { return now; }, 60s);
  testing::LogCapture logs;
  {
    Span span("request", {{"uri", "/first"}});
    for (int i = 0; i < 5; ++i) refusals.refusal("t", Level::Warn, "bad token", {{"n", i}});
    refusals.refusal("t", Level::Warn, "bad host");
    refusals.refusal("t", Level::Warn, "bad host");
  }
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u) << "the first of each kind only";
  EXPECT_EQ(records[0].message, "bad token");
  EXPECT_EQ(records[0].field("n"), "0");
  EXPECT_EQ(records[1].message, "bad host");

  // Within the window nothing more is written; after it the next refusal of any kind writes
  // each kind's count, without the spans of the request at hand, and is itself written.
  now += 59s;
  refusals.refusal("t", Level::Warn, "bad token");
  EXPECT_EQ(logs.records().size(), 2u);
  now += 2s;
  {
    Span span("request", {{"uri", "/later"}});
    refusals.refusal("t", Level::Warn, "bad token", {{"n", 99}});
  }
  records = logs.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2].message, "bad host");
  EXPECT_EQ(records[2].field("repeated"), "1");
  EXPECT_EQ(records[2].field("window_seconds"), "60");
  EXPECT_TRUE(records[2].spans.empty());
  EXPECT_EQ(records[3].message, "bad token");
  EXPECT_EQ(records[3].field("repeated"), "5");
  EXPECT_EQ(records[3].level, Level::Warn);
  EXPECT_EQ(records[3].target, "t");
  EXPECT_EQ(records[4].field("n"), "99");
  ASSERT_EQ(records[4].spans.size(), 1u);

  // A flush writes the counts still pending, and only those.
  refusals.refusal("t", Level::Warn, "bad token");
  refusals.flush();
  records = logs.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[5].field("repeated"), "1");
  refusals.flush();
  EXPECT_EQ(logs.records().size(), 6u);
}

}  // namespace
}  // namespace quorvane::logging
