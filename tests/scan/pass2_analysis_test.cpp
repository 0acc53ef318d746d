/*
 * Pins the exact JSON sent for four kinds of second-pass analysis, and the items made from the
 * replies. Builders turn file names and text into a feature name plus an input object that carries
 * its own output schema. Parsers take a reply, and for documents and specs a fallback name or
 * path, and give either a full list of result items or one error message. Nothing here calls a
 * model, so replies are written inline as JSON.
 */
#include "scan/pass2_analysis.h"

#include <gtest/gtest.h>

namespace quorvane::scan::pass2_analysis {
namespace {

using nlohmann::json;

// Comparing the dumped text pins key names, nesting and order at once. This works because
// nlohmann::json keeps object keys sorted, so the order in which a builder sets them does not
// matter. An empty file list must appear as [] and not as null.
TEST(Pass2AnalysisTest, BuildersWriteTheInputsCompactlyInNameOrder) {
  auto doc = build_doc_summarization_input("docs/a.md", "text");
  EXPECT_EQ(doc.feature, "pass2_doc_summarization");
  EXPECT_FALSE(doc.context);
  EXPECT_EQ(doc.input.dump(),
            R"({"content":"text","file_path":"docs/a.md","output_schema":{"classification":"architecture | spec | config | doc",)"
            R"("confidence":"number","key_points":["string"],"summary":"string"}})");

  auto spec = build_spec_extraction_input("unknown", {});
  EXPECT_EQ(spec.feature, "pass2_spec_extraction");
  EXPECT_EQ(spec.input.dump(),
            R"({"module_files":[],"module_name":"unknown","output_schema":{"confidence":"number","dependencies":["string"],)"
            R"("module_name":"string","public_api":["string"],"purpose":"string"}})");

  auto architecture = build_architecture_inference_input({"src/"}, {{"a.rs", "fn"}});
  EXPECT_EQ(architecture.feature, "pass2_architecture_inference");
  EXPECT_EQ(architecture.input.dump(),
            R"({"directory_structure":["src/"],"file_snippets":[{"content":"fn","path":"a.rs"}],)"
            R"("output_schema":{"components":[{"confidence":"number","name":"string","role":"string"}],)"
            R"("relationships":[{"from":"string","kind":"string","to":"string"}]}})");

  auto relationship = build_relationship_mapping_input({{"a.rs", "x"}});
  EXPECT_EQ(relationship.feature, "pass2_relationship_mapping");
  EXPECT_EQ(relationship.input.dump(),
            R"({"modules":[{"name":"a.rs","summary":"x"}],"output_schema":{"edges":[{"confidence":"number","from":"string",)"
            R"("kind":"string","to":"string"}]}})");
}

TEST(Pass2AnalysisTest, ParsersReadTheirMembersOrFailWhole) {
  struct Case {
    const char* label;
    // Held as a callable so that each parser runs inside the loop, where a failure can be reported
    // with the label of its case.
    std::function<Result<std::vector<Pass2ResultItem>>()> parse;
    std::vector<Pass2ResultItem> expected;
    const char* error;  // empty: success
  };
  // A confidence that is absent or not a number becomes 0.5, as the first case and the text "0.9"
  // show. Optional lists that are absent become [], while a missing required member such as
  // summary fails the parse.
  const Case cases[] = {
      {"doc classified Spec stays doc",
       [] { return parse_doc_summarization_response(json::parse(R"({"summary":"s","classification":"Spec"})"), "a.md"); },
       {{"doc", "a.md", "Doc: a.md", R"({"classification":"Spec","key_points":[],"summary":"s"})", 0.5}}, ""},
      {"doc classified config",
       [] {
         // Here the classification also becomes the category of the item, whereas the reply "Spec"
         // above keeps the category doc and stores the word as it was sent.
         return parse_doc_summarization_response(
             json::parse(R"({"summary":"s","classification":"config","key_points":["k"],"confidence":0.9})"), "");
       },
       {{"config", "", "Doc: ", R"({"classification":"config","key_points":["k"],"summary":"s"})", 0.9}}, ""},
      {"doc without summary", [] { return parse_doc_summarization_response(json::parse(R"({"summary":3})"), "a"); }, {},
       "doc response missing summary"},
      {"spec with null public_api and text confidence",
       [] {
         // A public_api that is present but null stays null, while the absent dependencies member
         // is filled with an empty array. The absent module_name is taken from the second
         // argument.
         return parse_spec_extraction_response(json::parse(R"({"purpose":"p","public_api":null,"confidence":"0.9"})"),
                                               "unknown");
       },
       {{"spec", "unknown", "Spec: unknown",
         R"({"dependencies":[],"module_name":"unknown","public_api":null,"purpose":"p"})", 0.5}},
       ""},
      {"spec purpose a number", [] { return parse_spec_extraction_response(json::parse(R"({"purpose":1})"), "m"); }, {},
       "spec response missing purpose"},
      {"edges: good then missing to",
       [] {
         // The first edge is complete, yet the result is an error: one bad edge discards the whole
         // reply, so callers do not get a partial list.
         return parse_relationship_mapping_response(json::parse(R"({"edges":[{"from":"a","to":"b"},{"from":"c"}]})"));
       },
       {}, "edge missing to"},
      {"edges: missing from", [] { return parse_relationship_mapping_response(json::parse(R"({"edges":[{"to":"b"}]})")); },
       {}, "edge missing from"},
      {"edges: none", [] { return parse_relationship_mapping_response(json::parse(R"({"edges":[]})")); }, {}, ""},
      {"edges: not an array", [] { return parse_relationship_mapping_response(json::parse(R"([1])")); }, {},
       "missing edges array"},
      {"edge with kind and a whole-number confidence",
       [] {
         // An integer is accepted as a confidence and kept as it is, so 85 becomes 85.0 and is
         // neither scaled to 0.85 nor clamped to 1.
         return parse_relationship_mapping_response(
             json::parse(R"({"edges":[{"from":"a","to":"b","kind":"uses","confidence":85}]})"));
       },
       {{"relationship", "a -> b", "Edge: a -> b (uses)", R"({"from":"a","kind":"uses","to":"b"})", 85.0}}, ""},
      {"architecture components then relationships",
       [] {
         // Components come first, then relationships. An empty relationship object is accepted
         // with blank ends, giving the path " -> " and the kind unknown, while a component without
         // a name is an error. Relationships carry 0.5 even where the reply says 1.
         return parse_architecture_inference_response(
             json::parse(R"({"components":[{"name":"api","confidence":0.7}],"relationships":[{},{"from":"a","to":"b","kind":"k","confidence":1}]})"));
       },
       {{"architecture", "api", "Component: api", R"({"name":"api","role":"unknown"})", 0.7},
        {"architecture", " -> ", "Relationship:  -> ", R"({"from":"","kind":"unknown","to":""})", 0.5},
        {"architecture", "a -> b", "Relationship: a -> b", R"({"from":"a","kind":"k","to":"b"})", 0.5}},
       ""},
      {"architecture component without name",
       [] { return parse_architecture_inference_response(json::parse(R"({"components":[{"role":"r"}]})")); }, {},
       "component missing name"},
      {"architecture without components", [] { return parse_architecture_inference_response(json::parse("{}")); }, {},
       "missing components array"},
  };
  for (const auto& c : cases) {
    auto parsed = c.parse();
    if (std::string(c.error).empty()) {
      // The ASSERT forms stop the test here, so the lines after them can read the value or the
      // error knowing that it exists.
      ASSERT_TRUE(parsed) << c.label << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.expected) << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error().message(), c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace quorvane::scan::pass2_analysis
