/*
 * Checks how a project's rules are counted, in total and as enforceable, for constraints,
 * non-goals, decisions, phases and spec documents. The two readers that take globs and forbidden
 * names out of JSON values are tested alone; the counts are then tested on rows stored through the
 * database fixture.
 */
#include "enforcement/coverage.h"

#include <gtest/gtest.h>

#include "enforcement/fixture.h"

namespace quorvane::enforcement::coverage {
namespace {

using nlohmann::json;
using testing::EnforcementDbTest;

TEST(EnforcementCoverageReaders, GlobStringsAndForbids) {
  struct GlobCase {
    json value;
    std::vector<std::string> globs;
  };
  // A string is split at commas, trimmed (the wide space U+3000 included) and loses its empty
  // parts. Array elements are taken as they stand, so "" and " a " survive, and those that are not
  // strings are skipped.
  const GlobCase globs[] = {
      {"src/**, docs/*.md ,\u3000, ", {"src/**", "docs/*.md"}},
      {" , ,", {}},
      {json::array({"", " a ", 3}), {"", " a "}},
      {json::array({1, 2}), {}},
      {nullptr, {}},
      {json::object({{"a", "b"}}), {}},
  };
  for (const auto& c : globs) EXPECT_EQ(parse_glob_strings(c.value), c.globs) << c.value.dump();

  struct ForbidsCase {
    json decision;
    std::vector<std::string> names;
  };
  // The list may come as JSON text or as an array. Names keep their case, and anything unreadable
  // gives an empty list, not an error.
  const ForbidsCase forbids[] = {
      {{{"forbids", R"(["Diesel", 3, ""])"}}, {"Diesel", ""}},
      {{{"forbids", json::array({"a", true})}}, {"a"}},
      {{{"forbids", "not json"}}, {}},
      {{{"forbids", R"({"a":1})"}}, {}},
      {{{"forbids", nullptr}}, {}},
      {{{"other", "[\"a\"]"}}, {}},
      {json::array({"a"}), {}},
  };
  for (const auto& c : forbids) EXPECT_EQ(parse_forbids(c.decision), c.names) << c.decision.dump();
}

class EnforcementCoverageTest : public EnforcementDbTest {
 protected:
  EnforcementCoverage coverage(const std::string& project = "p1") {
    auto counted = enforcement_coverage(conn, project);
    EXPECT_TRUE(counted) << counted.error();
    return counted ? *counted : EnforcementCoverage{};
  }
};

TEST_F(EnforcementCoverageTest, CountsEachKindOfRule) {
  // A project without rules is counted as all zeros.
  EXPECT_EQ(coverage(), EnforcementCoverage{});
  set_project_texts("p1",
                    R"(["prose", {"constraint":"a","pattern":"TODO"}, {"pattern":""}, {"pattern":5}, {"pattern":"  "}])",
                    R"(["prose", {"path_globs":"a/**, b/** , "}, {"path_globs":" , "}, {"path_globs":[""]},)"
                    R"( {"path_globs":[1]}, {"path_globs":null}, {"non_goal":"x"}])");
  decision("d1", "a", "p1", "[]");
  decision("d2", "b", "p1", "not json");
  decision("d3", "c", "p1", R"([""])");
  // Belongs to p2 and must not show up in p1's three decisions.
  decision("d4", "d", "p2", R"(["x"])");
  phase("ph1", "a", 1, "p1", R"("src/**")");
  phase("ph2", "b", 2, "p1", R"(["src/**"])");
  phase("ph3", "c", 3, "p1", R"([""])");
  phase("ph4", "d", 4, "p1", "oops");
  node("s1", "spec");
  node("s2", "standard");
  // Stored with its flag false, so its mapping below does not bring it into the count; nor does
  // the mapping of r1, which is a rule. That leaves s1 and s2, of which only s1 is mapped.
  node("s3", "spec", "x", false);
  node("r1", "rule");
  mapping("s1", "src/**");
  mapping("s3", "src/**");
  mapping("r1", "src/**");

  // The numbers come in pairs of total and enforceable, in the order of the JSON below.
  EXPECT_EQ(coverage(), (EnforcementCoverage{5, 2, 7, 2, 3, 1, 4, 2, 2, 1}));
  // ordered_json keeps insertion order, so this also fixes the order of the members.
  EXPECT_EQ(nlohmann::ordered_json(coverage()).dump(),
            R"({"constraints_total":5,"constraints_enforceable":2,"non_goals_total":7,"non_goals_enforceable":2,)"
            R"("decisions_total":3,"decisions_enforceable":1,"phases_total":4,"phases_enforceable":2,)"
            R"("spec_docs_total":2,"spec_docs_enforceable":1})");
}

TEST_F(EnforcementCoverageTest, UnreadableTextsCountAsNoneAndAMissingProjectFails) {
  // Text nested deeper than stored JSON may be is unreadable too.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The second text is valid JSON but an object instead of a list, and counts as none too.
  for (const std::string& text : {std::string("not json"), std::string(R"({"pattern":"x"})"), deep}) {
    set_project_texts("p1", text, text);
    auto counted = coverage();
    // Cut to 20 characters because the nested text is 200000 long.
    EXPECT_EQ(counted.constraints_total, 0u) << text.substr(0, 20);
    EXPECT_EQ(counted.non_goals_total, 0u) << text.substr(0, 20);
  }
  // An unknown project is an error, so it cannot be mistaken for one without rules.
  auto missing = enforcement_coverage(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
}

}  // namespace
}  // namespace quorvane::enforcement::coverage
