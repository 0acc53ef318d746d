#include "db/auto_snapshot_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/sqlite.h"

namespace quorvane::db::auto_snapshot::record_json {
namespace {

using nlohmann::ordered_json;

// Snapshots share unchanged records by their text, and restore reads every text ever stored:
// the writer must give exactly what ordered_json(...).dump() gives.

// Strings long enough to cross the writer's eight-byte steps with the special byte at every
// position of a step.
std::vector<std::string> strings_around_steps() {
  std::vector<std::string> out;
  for (const std::string& special :
       std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xc3\xa9", "\xf0\x9f\x98\x80"}) {
    for (std::size_t at = 0; at < 17; ++at) out.push_back(std::string(at, 'a') + special + std::string(9, 'b'));
  }
  return out;
}

TEST(RecordJsonTest, StringsAreWrittenAsDumpWritesThem) {
  std::vector<std::string> cases = {
      "",
      "plain text, long enough to take several steps of eight bytes",
      "a \"quoted\" word",
      "back\\slash and /slash",
      "\b\t\n\f\r",
      std::string("nul \0 inside", 12),
      "\x01\x02\x0b\x0e\x1b\x1f",
      "\x7f delete is not escaped",
      "caf\xc3\xa9, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\x98\x80",  // two, three and four bytes
      "\xe2\x80\xa8 line separator",
      "\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf",       // beside the surrogates; the last code point
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xf0\x90\x80\x80",  // the shortest form of each length
  };
  for (auto& s : strings_around_steps()) cases.push_back(std::move(s));
  for (const auto& text : cases) {
    SCOPED_TRACE(ordered_json(text).dump());
    std::string out = "before:";
    ASSERT_TRUE(append_string(out, text));
    EXPECT_EQ(out, "before:" + ordered_json(text).dump());
  }
}

TEST(RecordJsonTest, TextThatIsNotUtf8IsRefusedAsDumpRefusesIt) {
  const std::vector<std::string> cases = {
      "\x80",                     // a continuation byte alone
      "ok\xff",                   // never in UTF-8
      "\xc0\x80",                 // overlong NUL
      "\xc1\xbf",                 // overlong ASCII
      "\xe0\x9f\xbf",             // overlong three bytes
      "\xf0\x8f\xbf\xbf",         // overlong four bytes
      "\xed\xa0\x80",             // a surrogate
      "\xf4\x90\x80\x80",         // past U+10FFFF
      "\xf5\x80\x80\x80",         // a lead byte past U+10FFFF
      "\xe2\x82",                 // cut short at the end
      "abcdefgh\xe2\x82",         // cut short after a whole step
      "\xe2\x82z and more text",  // cut short by ASCII
      "\xf0\x9f\x98 ",            // four bytes cut short
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string out = "kept";
    EXPECT_FALSE(append_string(out, text));
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)ordered_json(text).dump(), nlohmann::json::type_error);
  }
}

TEST(RecordJsonTest, NumbersAreWrittenAsDumpWritesThem) {
  const std::vector<double> cases = {0.0,
                                     -0.0,
                                     1.0,
                                     0.5,
                                     0.1,
                                     0.85,
                                     1.0 / 3.0,
                                     1e-7,
                                     2.5e-308,
                                     123456789.0,
                                     1e21,
                                     -42.125,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min(),
                                     std::nan(""),
                                     std::numeric_limits<double>::infinity()};
  for (double value : cases) {
    SCOPED_TRACE(value);
    std::string out;
    append_number(out, value);
    EXPECT_EQ(out, ordered_json(value).dump());
  }
}

class RecordRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
  }

  // One row of `select`, ready to read.
  Statement row_of(const std::string& select) {
    auto stmt = conn.prepare(select);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return {};
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped && *stepped) << select;
    return std::move(*stmt);
  }

  Connection conn;
};

// Rows in the column order of each record's row mapper, built from literals so that every type
// SQLite can hand back is there.
struct RowCase {
  std::string label;
  std::span<const Column> layout;
  std::string select;
};

// The record's own JSON text from the same row, through its row mapper.
std::string mapped_record_text(std::span<const Column> layout, const Statement& row) {
  if (layout.data() == kNodeColumns) return ordered_json(*context_node::row_to_context_node(row)).dump();
  if (layout.data() == kEdgeColumns) return ordered_json(*context_edge::row_to_context_edge(row)).dump();
  return ordered_json(*file_mapping::row_to_file_mapping(row)).dump();
}

// The error the record's row mapper gives for the same row.
QuorvaneError row_mapper_error(std::span<const Column> layout, const Statement& row) {
  auto error_of = [](const auto& mapped) {
    return mapped ? QuorvaneError::internal("the row mapper read the row") : mapped.error();
  };
  if (layout.data() == kNodeColumns) return error_of(context_node::row_to_context_node(row));
  if (layout.data() == kEdgeColumns) return error_of(context_edge::row_to_context_edge(row));
  return error_of(file_mapping::row_to_file_mapping(row));
}

TEST_F(RecordRowTest, RowsAreWrittenAsTheirRecordsToJsonWritesThem) {
  const std::vector<RowCase> cases = {
      {"node, optionals absent", kNodeColumns,
       "SELECT 'n1', 'p1', 'Auth rule', 'rule', 'project', '', 'tokens rotate', 1, NULL, NULL, "
       "'2024-01-10T00:00:00.000Z', '2024-01-11T00:00:00.000Z'"},
      {"node, optionals set, inactive, escapes and unicode", kNodeColumns,
       "SELECT 'n\"2', 'p1', 'caf' || char(233) || ' ' || char(128512), 'spec', 'feature', 'a\\b', "
       "'line one' || char(10) || char(9) || 'two ' || char(1) || char(127) || ' \"end\"', 0, 'ph1', 't1', "
       "'2024-01-10', '2024-01-10'"},
      {"node, a flag other than 0 or 1", kNodeColumns,
       "SELECT 'n3', 'p1', 'x', 'rule', 'project', '', '', -7, NULL, 'task', 'c', 'u'"},
      {"edge, no confidence", kEdgeColumns,
       "SELECT 'e1', 'n1', 'n2', 'depends_on', 'manual', NULL, NULL, '{}', '2024-01-12T00:00:00.000Z'"},
      {"edge, a fraction", kEdgeColumns,
       "SELECT 'e2', 'n1', 'n2', 'related_to', 'auto', 0.85, '2024-02-01', "
       "'{\"overlap\":[\"src/**\"],\"score\":0.5}', 'c'"},
      {"edge, a whole confidence stored as an integer", kEdgeColumns,
       "SELECT 'e3', 'n1', 'n2', 'supersedes', 'novicoder', 1, NULL, '{}', 'c'"},
      {"edge, zero and a long fraction", kEdgeColumns,
       "SELECT 'e4', 'n1', 'n2', 'conflicts_with', 'auto', 1.0 / 3.0, NULL, '{}', 'c'"},
      {"mapping", kMappingColumns, "SELECT 'm1', 'p1', 'src\\auth/**/*.{ts,tsx}', 'n1', '2024-01-14T00:00:00.000Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Statement row = row_of(c.select);
    std::string out = "[";
    ASSERT_TRUE(append_row(row, 0, c.layout, out));
    EXPECT_EQ(out, "[" + mapped_record_text(c.layout, row));
  }
}

TEST_F(RecordRowTest, AColumnOfTheWrongTypeFailsAsTheRowMapperFails) {
  const std::vector<RowCase> cases = {
      {"a required text is NULL", kNodeColumns,
       "SELECT 'n1', 'p1', NULL, 'rule', 'project', '', '', 1, NULL, NULL, 'c', 'u'"},
      {"a text is a blob", kMappingColumns, "SELECT 'm1', 'p1', x'2a2a', 'n1', 'c'"},
      {"the flag is text", kNodeColumns,
       "SELECT 'n1', 'p1', 'x', 'rule', 'project', '', '', 'yes', NULL, NULL, 'c', 'u'"},
      {"an optional text is a number", kNodeColumns,
       "SELECT 'n1', 'p1', 'x', 'rule', 'project', '', '', 1, 7, NULL, 'c', 'u'"},
      {"the confidence is text", kEdgeColumns,
       "SELECT 'e1', 'n1', 'n2', 'depends_on', 'auto', 'high', NULL, '{}', 'c'"},
      {"the last column is NULL", kEdgeColumns,
       "SELECT 'e1', 'n1', 'n2', 'depends_on', 'auto', NULL, NULL, '{}', NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Statement row = row_of(c.select);
    std::string out = "kept";
    auto written = append_row(row, 0, c.layout, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(written.error(), row_mapper_error(c.layout, row));
  }
}

TEST_F(RecordRowTest, TextThatIsNotUtf8FailsTheRowWithASerializationError) {
  Statement row = row_of("SELECT 'm1', 'p1', CAST(x'73726382ff2f2a2a' AS TEXT), 'n1', 'c'");
  std::string out = "kept";
  auto written = append_row(row, 0, kMappingColumns, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Serialization);
  EXPECT_NE(written.error().display().find("glob_pattern"), std::string::npos) << written.error().display();
  EXPECT_EQ(out, "kept");
}

// A row read from a later column on: the edge query puts its node's columns first.
TEST_F(RecordRowTest, ARecordCanStartAfterOtherColumns) {
  Statement row =
      row_of("SELECT 'node-created', 'n1', 'e1', 'n1', 'n2', 'depends_on', 'manual', 0.25, NULL, '{}', 'c'");
  std::string out;
  ASSERT_TRUE(append_row(row, 2, kEdgeColumns, out));
  EXPECT_EQ(out,
            R"({"id":"e1","source_node_id":"n1","target_node_id":"n2","relationship":"depends_on",)"
            R"("origin":"manual","confidence":0.25,"last_verified_at":null,"signals_json":"{}","created_at":"c"})");
}

}  // namespace
}  // namespace quorvane::db::auto_snapshot::record_json
