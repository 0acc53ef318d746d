// The JSON forms of drift records: what is written, what reads back and what is refused.
#include <gtest/gtest.h>

#include "db/drift_types.h"

namespace quorvane::db::drift_types {
namespace {

// Comparing whole strings pins member order, spacing and the way unset values are written, not
// just the content.
TEST(DriftRecords, WrittenFormsAreCompactAndOrdered) {
  // The two evidence kinds have different members, and each object starts with its type. The unset
  // spec_ref is still written, as null.
  const DriftEntry entry{DriftKind::Constraint, Severity::High, "x: matched in a.rs:3",
                         {evidence::FileLine{"a.rs", 3}, evidence::DependencyVersion{"n", "1", "2"}}, std::nullopt};
  EXPECT_EQ(*write_entries({entry}),
            R"([{"kind":"constraint","severity":"high","summary":"x: matched in a.rs:3","evidence":[{"type":"file_line","path":"a.rs","line":3},{"type":"dependency_version","name":"n","expected":"1","found":"2"}],"spec_ref":null}])");
  // An unset phase_has_globs becomes null, which keeps it distinct from false.
  EXPECT_EQ(*write_coverage({}),
            R"({"constraints_total":0,"constraints_enforceable":0,"non_goals_total":0,"non_goals_enforceable":0,"decisions_total":0,"decisions_enforceable":0,"tech_stack_total":0,"tech_stack_enforceable":0,"phase_has_globs":null,"baseline_present":false})");
  DriftReport report{"p", "2026-01-01T00:00:00Z", {}, std::nullopt, {{"engine", "m", std::nullopt}}, {}, std::nullopt, std::nullopt};
  // An unset trigger_kind is left out altogether, whereas an unset id is written as null.
  EXPECT_EQ(report_json(report).dump().find("trigger_kind"), std::string::npos);
  EXPECT_TRUE(report_json(report).dump().starts_with(
      R"({"project_id":"p","generated_at":"2026-01-01T00:00:00Z","entries":[],"id":null,"diagnostics":[)"))
      << report_json(report).dump();
  // Once set, both members appear, in this order and next to each other.
  report.trigger_kind = "full_scan";
  report.acknowledged = false;
  EXPECT_NE(report_json(report).dump().find(R"("trigger_kind":"full_scan","acknowledged":false)"), std::string::npos);
}

TEST(DriftRecords, ReadersTakeWhatWritersWroteAndRefuseTheRest) {
  const std::vector<DriftEntry> entries = {
      {DriftKind::Scope, Severity::Low, "s", {evidence::File{"f"}, evidence::SpecField{"a", "b", "c"}}, "non_goals[0]"}};
  // The comparison goes through the text and back, so it fails if the writer and the reader
  // disagree on any member used here.
  EXPECT_EQ(*read_entries(*write_entries(entries)), entries);
  // "type" last, extra members, no spec_ref.
  auto reordered = read_entries(
      R"( [{"evidence":[{"path":"f","extra":1,"type":"file"}],"summary":"s","severity":"high","kind":"decision","x":2}] )");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ((*reordered)[0].evidence, (std::vector<Evidence>{evidence::File{"f"}}));
  EXPECT_EQ((*reordered)[0].spec_ref, std::nullopt);
  // An explicit null for spec_ref is accepted just like a missing one.
  EXPECT_TRUE(read_entries(R"([{"kind":"scope","severity":"high","summary":"s","evidence":[],"spec_ref":null}])"));

  // Each text should fail for one reason. The unlabelled ones are, in order: wrong case in the
  // evidence type, a file_line without its line, a repeated type, a negative line number, text
  // after the array, and an object where an array is expected.
  const char* refused_entries[] = {
      R"([{"kind":"scope","severity":"high","summary":"s"}])",                                    // no evidence
      R"([{"kind":"scope","severity":"High","summary":"s","evidence":[]}])",                     // word case
      R"([{"kind":"scope","severity":"high","summary":"s","evidence":[{"type":"File","path":"f"}]}])",
      R"([{"kind":"scope","severity":"high","summary":"s","evidence":[{"type":"file_line","path":"f"}]}])",
      R"([{"kind":"scope","severity":"high","summary":"s","evidence":[{"type":"file","type":"file","path":"f"}]}])",
      R"([{"kind":"scope","severity":"high","summary":"s","evidence":[{"type":"file_line","path":"f","line":-1}]}])",
      R"([{"kind":"scope","severity":"high","summary":"s","evidence":[]}] x)",
      R"({"kind":"scope"})",
  };
  for (const char* text : refused_entries) {
    auto read = read_entries(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization) << text;
  }

  // The eight counts all differ, so a value read into the wrong member breaks the equality.
  CoverageSummary coverage{1, 2, 3, 4, 5, 6, 7, 8, true, true};
  EXPECT_EQ(*read_coverage(*write_coverage(coverage)), coverage);
  // Among the coverage members tried here, only phase_has_globs may be absent, and it reads back
  // as unset. Leaving out baseline_present or constraints_total, as the next two texts do, is
  // refused.
  auto without_phase = read_coverage(
      R"({"constraints_total":0,"constraints_enforceable":0,"non_goals_total":0,"non_goals_enforceable":0,"decisions_total":0,"decisions_enforceable":0,"tech_stack_total":0,"tech_stack_enforceable":0,"baseline_present":true})");
  ASSERT_TRUE(without_phase) << without_phase.error();
  EXPECT_EQ(without_phase->phase_has_globs, std::nullopt);
  EXPECT_FALSE(read_coverage(
      R"({"constraints_total":0,"constraints_enforceable":0,"non_goals_total":0,"non_goals_enforceable":0,"decisions_total":0,"decisions_enforceable":0,"tech_stack_total":0,"tech_stack_enforceable":0})"));
  EXPECT_FALSE(read_coverage(
      R"({"constraints_enforceable":0,"non_goals_total":0,"non_goals_enforceable":0,"decisions_total":0,"decisions_enforceable":0,"tech_stack_total":0,"tech_stack_enforceable":0,"baseline_present":true})"));

  // One diagnostic has its last member unset and the other has it set, so both forms make the
  // round trip.
  const std::vector<DriftDiagnostic> diagnostics = {{"engine", "m", std::nullopt}, {"scope", "n", "non_goals[1]"}};
  EXPECT_EQ(*read_diagnostics(*write_diagnostics(diagnostics)), diagnostics);
}

TEST(DriftRecords, GeneratedAtCarriesAFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1767225600)};  // 2026-01-01T00:00:00Z
  EXPECT_EQ(format_generated_at(whole), "2026-01-01T00:00:00Z");
  // Trailing zeros are dropped, so 120 ms gives .12 and not .120.
  EXPECT_EQ(format_generated_at(whole + milliseconds(120)), "2026-01-01T00:00:00.12Z");
  // Leading zeros must stay: one nanosecond needs all nine digits, or it would read as a larger
  // fraction.
  EXPECT_EQ(format_generated_at(whole + nanoseconds(1)), "2026-01-01T00:00:00.000000001Z");
}

}  // namespace
}  // namespace quorvane::db::drift_types
