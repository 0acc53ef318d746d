#include "logging/format.h"

#include <gtest/gtest.h>

namespace quorvane::logging {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

const system_clock::time_point kInstant =
    sys_days{2026y / May / 1} + 9h + 30min + 12s + 345678us + 999ns;

std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST(LogFormatTest, TimestampsAreUtcWithMicroseconds) {
  EXPECT_EQ(rfc3339_utc(kInstant), "2026-05-01T09:30:12.345678Z");
  EXPECT_EQ(rfc3339_utc(sys_days{2026y / January / 1} - 1us), "2025-12-31T23:59:59.999999Z");
  EXPECT_EQ(utc_date(kInstant), "2026-05-01");
}

TEST(LogFormatTest, JsonLineHasTheFieldsInOrder) {
  Record record{Level::Warn, "backup failed", {{"database", "quorvane.db"}, {"old_version", 3}}, "quorvane::db::backup"};

  std::string text = json_line(record, kInstant);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto line = ordered_json::parse(text);
  EXPECT_EQ(keys(line), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(line["timestamp"], "2026-05-01T09:30:12.345678Z");
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(keys(line["fields"]), (std::vector<std::string>{"message", "database", "old_version"}));
  EXPECT_EQ(line["fields"]["message"], "backup failed");
  EXPECT_EQ(line["fields"]["old_version"], 3);
  EXPECT_EQ(line["target"], "quorvane::db::backup");
}

TEST(LogFormatTest, JsonLineInsideSpansNamesInnermostAndAll) {
  Record record{Level::Error, "failed", {{"error", "boom"}}, "quorvane::api"};
  record.spans = {SpanRecord{"get_project", {{"project_id", "p1"}}}, SpanRecord{"load", {}}};

  auto line = ordered_json::parse(json_line(record, kInstant));

  EXPECT_EQ(keys(line), (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
  EXPECT_EQ(line["span"], (ordered_json{{"name", "load"}}));
  EXPECT_EQ(line["spans"], ordered_json::parse(R"([{"name":"get_project","project_id":"p1"},{"name":"load"}])"));
}

TEST(LogFormatTest, LinesSurviveHostileText) {
  Record record{Level::Info, "two\nlines", {{"path", std::string("bad \xff byte\nnext")}}};

  std::string json = json_line(record, kInstant);
  std::string console = console_line(record, kInstant);

  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(console.find('\n'), std::string::npos);
  ASSERT_TRUE(ordered_json::accept(json)) << json;
  auto parsed = ordered_json::parse(json);
  EXPECT_EQ(parsed["fields"]["message"], "two\nlines");
  EXPECT_EQ(parsed["fields"]["path"], "bad \xEF\xBF\xBD byte\nnext");
}

TEST(LogFormatTest, ConsoleLineIsColouredAndComplete) {
  Record record{Level::Error, "integrity check error", {{"database", "quorvane.db"}}, "quorvane::db::health"};
  record.spans = {SpanRecord{"startup", {{"step", 4}}}};

  std::string line = console_line(record, kInstant);

  EXPECT_EQ(line.rfind("\x1b[2m2026-05-01T09:30:12.345678Z\x1b[0m \x1b[31mERROR\x1b[0m", 0), 0u) << line;
  for (std::string_view part : {"startup", "step", "quorvane::db::health:", "integrity check error", "database",
                                "\"quorvane.db\""}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

TEST(LogFormatTest, PlainConsoleLineHasNoEscapeCodes) {
  Record record{Level::Warn, "slow", {{"ms", 12}}, "quorvane::api"};
  record.spans = {SpanRecord{"request", {{"path", "/x"}}}};

  std::string line = console_line(record, kInstant, false);

  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line, "2026-05-01T09:30:12.345678Z  WARN request{path=\"/x\"}: quorvane::api: slow ms=12");
}

}  // namespace
}  // namespace quorvane::logging
