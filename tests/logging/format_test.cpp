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

// The line as the JSON library builds it: a later member replaces an earlier one of its name.
std::string library_json_line(const Record& record, system_clock::time_point time) {
  auto span_object = [](const SpanRecord& span) {
    ordered_json out = {{"name", span.name}};
    for (const auto& field : span.fields) out[field.name] = ordered_json(field.value);
    return out;
  };
  ordered_json line = ordered_json::object();
  line["timestamp"] = rfc3339_utc(time);
  line["level"] = level_name(record.level);
  ordered_json fields = {{"message", record.message}};
  for (const auto& field : record.fields) fields[field.name] = ordered_json(field.value);
  line["fields"] = fields;
  line["target"] = record.target;
  if (!record.spans.empty()) {
    line["span"] = span_object(record.spans.back());
    line["spans"] = ordered_json::array();
    for (const auto& span : record.spans) line["spans"].push_back(span_object(span));
  }
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

TEST(LogFormatTest, JsonLineIsByteForByteWhatTheJsonLibraryWrites) {
  struct Case {
    std::string label;
    Record record;
  };
  const std::vector<Case> cases = {
      {"request line",
       Record{Level::Info, "finished processing request", {{"latency", 0.012}, {"status", 200}}, "http",
              {SpanRecord{"request", {{"method", "GET"}, {"uri", "/api/v1/health?a=b&c=%20"}, {"version", "HTTP/1.1"}}}}}},
      {"escapes and controls",
       Record{Level::Warn, "quote \" back \\ tab \t bell \x07 del \x7f", {{"path", "C:\\dir\\\"x\""}}, "quorvane::x"}},
      {"unicode and invalid UTF-8",
       Record{Level::Error, "caf\xc3\xa9 \xe2\x9c\x93", {{"bad", std::string("a\xff\xfe b\xc3")}, {"ok", "\xf0\x9f\x98\x80"}}}},
      {"numbers, booleans, null, nesting",
       Record{Level::Debug,
              "values",
              {{"neg", -42},
               {"big", std::uint64_t{18446744073709551615u}},
               {"whole_double", 100.0},
               {"tiny", 1e-300},
               {"yes", true},
               {"nothing", nullptr},
               {"list", nlohmann::json::array({1, "two", nullptr})},
               {"object", nlohmann::json{{"z", 1}, {"a", {{"k", "v"}}}}}}}},
      {"a field named message replaces the message", Record{Level::Info, "original", {{"message", "replaced"}}}},
      {"repeated field names", Record{Level::Info, "twice", {{"n", 1}, {"m", 2}, {"n", 3}}}},
      {"span fields named name, nested spans",
       Record{Level::Trace,
              "deep",
              {},
              "quorvane::a",
              {SpanRecord{"outer", {{"name", "renamed"}}}, SpanRecord{"inner", {{"k", 1}, {"k", 2}}}}}},
      {"empty texts", Record{Level::Info, "", {{"", ""}}, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_line(c.record, kInstant), library_json_line(c.record, kInstant)) << c.label;
  }
}

}  // namespace
}  // namespace quorvane::logging
