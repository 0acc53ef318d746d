// The five drift detectors, the glob dialect of path globs and the extension filter, each on
// small spec values and file lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drift/constraint.h"
#include "drift/decision.h"
#include "drift/path_globs.h"
#include "workflows/drift/per_change.h"
#include "drift/phase.h"
#include "drift/scope.h"
#include "drift/tech_stack.h"
#include "enforcement/coverage.h"

namespace quorvane::drift {
namespace {

using nlohmann::json;
using namespace db::drift_types;

// Keeps the detector's order, so comparing the result checks the order of the entries as well.
std::vector<std::string> summaries_of(const DetectorOutput& out) {
  std::vector<std::string> summaries;
  for (const auto& entry : out.entries) summaries.push_back(entry.summary);
  return summaries;
}

TEST(DriftConstraintDetector, SearchesEachLineAndReportsUnusablePatterns) {
  // One usable constraint, one of plain prose and one whose pattern does not compile, to separate
  // the three outcomes.
  const json constraints = json::parse(
      R"js([{"constraint":"no unwrap","pattern":"\\.unwrap\\(\\)","severity":"high"},"prose",{"constraint":"bad","pattern":"("}])js");
  // The first file has CRLF line ends, the second no final newline; line numbers start at 1 in
  // both.
  const std::vector<constraint::SourceFile> files = {
      {"src/a.rs", "fn main() {\r\n  let x = 1;\r\n  y.unwrap();\r\n}\r\n"},
      {"src/b.rs", "a.unwrap()\nb\nc.unwrap()"}};
  const auto out = constraint::detect(constraints, files);
  // Counts constraints, including the two skipped ones. The three entries all come from
  // constraints[0]: one match in a.rs and two in b.rs.
  EXPECT_EQ(out.total, 3u);
  ASSERT_EQ(out.entries.size(), 3u);
  const DriftEntry expected{DriftKind::Constraint, Severity::High, "no unwrap: matched in src/a.rs:3",
                            {evidence::FileLine{"src/a.rs", 3}}, "constraints[0]"};
  EXPECT_EQ(out.entries[0], expected);
  EXPECT_EQ(summaries_of(out)[1], "no unwrap: matched in src/b.rs:1");
  EXPECT_EQ(summaries_of(out)[2], "no unwrap: matched in src/b.rs:3");

  ASSERT_EQ(out.skipped.size(), 2u);
  EXPECT_EQ(out.skipped[0].spec_ref, "constraints[1]");
  EXPECT_EQ(out.skipped[0].reason, "no `pattern` \u2014 not machine-enforceable");
  EXPECT_EQ(out.skipped[1].spec_ref, "constraints[2]");
  EXPECT_TRUE(out.skipped[1].reason.starts_with("malformed regex pattern: ")) << out.skipped[1].reason;
  // Prose is merely skipped, as it was never meant for a machine. A malformed pattern is skipped
  // and also gets a diagnostic.
  ASSERT_EQ(out.diagnostics.size(), 1u);
  EXPECT_EQ(out.diagnostics[0].source, "constraint");
  EXPECT_EQ(out.diagnostics[0].spec_ref, "constraints[2]");
  EXPECT_TRUE(out.diagnostics[0].message.starts_with("malformed regex pattern \"(\": ")) << out.diagnostics[0].message;
}

TEST(DriftConstraintDetector, SeverityNamesAndEdgeShapes) {
  struct Case {
    const char* constraints;
    std::vector<std::string> summaries;
    std::vector<Severity> severities;
    uint64_t total;
    std::size_t skipped;
  };
  // Severity names are matched exactly: "HIGH", the unknown "critical" and a missing severity all
  // fall back to Medium. An empty pattern and one that is not a string are skipped without a
  // diagnostic, yet still count in the total.
  const Case cases[] = {
      {R"({"pattern":"x"})", {}, {}, 0, 0},  // not an array
      {R"([{"pattern":""},{"pattern":5}])", {}, {}, 2, 2},
      {R"([{"pattern":"TODO","severity":"HIGH"}])", {"(unnamed constraint): matched in f.txt:2"}, {Severity::Medium}, 1, 0},
      {R"([{"pattern":"TODO","severity":"low","constraint":"todo"}])", {"todo: matched in f.txt:2"}, {Severity::Low}, 1, 0},
      {R"([{"pattern":"^end$","severity":"critical"}])", {"(unnamed constraint): matched in f.txt:3"}, {Severity::Medium}, 1, 0},
      {R"([{"pattern":"(?i)todo"}])", {"(unnamed constraint): matched in f.txt:2"}, {Severity::Medium}, 1, 0},
  };
  const std::vector<constraint::SourceFile> files = {{"f.txt", "start\r\n// TODO later\nend\n"}, {"empty.txt", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    const auto out = constraint::detect(json::parse(c.constraints), files);
    EXPECT_EQ(summaries_of(out), c.summaries);
    std::vector<Severity> severities;
    for (const auto& e : out.entries) severities.push_back(e.severity);
    EXPECT_EQ(severities, c.severities);
    EXPECT_EQ(out.total, c.total);
    EXPECT_EQ(out.skipped.size(), c.skipped);
    EXPECT_TRUE(out.diagnostics.empty());
  }
}

TEST(DriftConstraintDetector, QuotesPatternsLikeLiterals) {
  EXPECT_EQ(constraint::quote_pattern("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(constraint::quote_pattern(std::string("x\0y", 3)), R"("x\0y")");
  // A control character without a short escape is written as its hex code in braces, while the two
  // UTF-8 bytes of a printable character pass unchanged.
  EXPECT_EQ(constraint::quote_pattern("\x01\xc3\xa9"), "\"\\u{1}\xc3\xa9\"");
}

TEST(DriftPathGlobs, DialectMatchesAcrossSlashesAndRefusesMalformedGlobs) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"src/*.md", "src/a/b.md", true},   {"*.md", "docs/x/y.md", true},      {"*.lock", "sub/dir/deps.lock", true},
      {"docs/**", "docs/a.md", true},     {"docs/**", "docs", false},         {"docs/**", "docsx/a", false},
      {"**/b.rs", "b.rs", true},          {"**/b.rs", "a/c/b.rs", true},      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},        {"**", "any/thing", true},          {"?.rs", "a.rs", true},
      {"?.rs", "ab.rs", false},           {"{src,lib}/*.rs", "lib/x.rs", true}, {"{src,lib}/*.rs", "bin/x.rs", false},
      {"[ab].txt", "b.txt", true},        {"[!ab].txt", "b.txt", false},      {"[!ab].txt", "c.txt", true},
      {"\\*.txt", "*.txt", true},         {"\\*.txt", "a.txt", false},        {"SRC/**", "src/a", false},
      {"a.b", "axb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " " + c.path);
    auto glob = path_globs::compile_glob(c.glob);
    ASSERT_TRUE(glob) << glob.error();
    auto set = path_globs::GlobSet::build({*glob});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->is_match(c.path), c.matches);
  }
  // Refused are an unclosed class or brace, nested braces, a double star that is not a whole path
  // component, a trailing backslash and a reversed range.
  for (const char* bad : {"[", "src/{a,b", "{a,{b,c}}", "a**", "**a/b", "a/**b", "x\\", "[z-a]"}) {
    EXPECT_FALSE(path_globs::compile_glob(bad)) << bad;
  }
}

TEST(DriftScopeDetector, NonGoalGlobsAgainstChangedPaths) {
  // Globs come as comma-separated text or as an array. In the text form blanks are trimmed and
  // empty pieces dropped, so the first non-goal has two globs. "half" keeps working with its one
  // valid glob.
  const json non_goals = json::parse(
      R"([{"non_goal":"no docs","path_globs":" docs/** , ,*.pdf"},"prose only",{"non_goal":"half","path_globs":["[","src/**"]},{"path_globs":[]},{"non_goal":"broken","path_globs":["[","{"]}])");
  // The leading "./" is ignored for matching, yet the path is reported as it was given.
  const auto out = scope::detect(non_goals, {"./docs/a.md", "x/y.pdf", "src/a.rs"});
  EXPECT_EQ(out.total, 5u);
  EXPECT_EQ(summaries_of(out), (std::vector<std::string>{"scope violation: './docs/a.md' touches non-goal 'no docs'",
                                                         "scope violation: 'x/y.pdf' touches non-goal 'no docs'",
                                                         "scope violation: 'src/a.rs' touches non-goal 'half'"}));
  for (const auto& e : out.entries) EXPECT_EQ(e.severity, Severity::High);
  EXPECT_EQ(out.entries[0].evidence, (std::vector<Evidence>{evidence::File{"./docs/a.md"}}));
  EXPECT_EQ(out.entries[0].spec_ref, "non_goals[0]");
  EXPECT_EQ(out.entries[2].spec_ref, "non_goals[2]");

  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& s : out.skipped) skipped.emplace_back(s.spec_ref, s.reason);
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {"non_goals[1]", "no `path_globs` \u2014 not machine-enforceable"},
                         {"non_goals[3]", "no `path_globs` \u2014 not machine-enforceable"},
                         {"non_goals[4]", "all `path_globs` entries were malformed \u2014 not machine-enforceable"}}));
  // One malformed glob in non_goals[2] and two in non_goals[4]. The former is diagnosed without
  // being skipped, since a usable glob remains.
  ASSERT_EQ(out.diagnostics.size(), 3u);
  EXPECT_TRUE(out.diagnostics[0].message.starts_with("malformed glob '[' in non_goals[2]: ")) << out.diagnostics[0].message;
  EXPECT_EQ(scope::parse_glob_strings(" docs/** , ,*.pdf"), (std::vector<std::string>{"docs/**", "*.pdf"}));
  // A value that is not an array holds no non-goals, so the result is empty instead of an error.
  EXPECT_EQ(scope::detect(json::object(), {"a"}).total, 0u);
}

TEST(DriftPhaseDetector, ActivePhaseBoundary) {
  // The globs arrive as JSON text. src/a.rs lies inside the boundary, so README.md alone is
  // reported.
  const auto out = phase::detect(phase::ActivePhase{"P1", R"(["src/**"])"}, {"src/a.rs", "README.md"});
  EXPECT_EQ(out.total, 1u);
  ASSERT_EQ(out.entries.size(), 1u);
  const DriftEntry expected{DriftKind::PhaseBoundary, Severity::Medium, "file 'README.md' falls outside active phase 'P1'",
                            {evidence::File{"README.md"}}, "phase[P1]"};
  EXPECT_EQ(out.entries[0], expected);

  EXPECT_EQ(phase::detect(std::nullopt, {"README.md"}).total, 0u);
  struct Case {
    const char* globs;
    std::size_t diagnostics;
  };
  // A phase without usable globs must not put all files outside its boundary, so it is skipped.
  // Valid JSON without globs does this silently; text that does not parse, or a malformed glob,
  // adds a diagnostic.
  for (const Case& c : {Case{"[]", 0}, Case{"{}", 0}, Case{"\"src/**\"", 0}, Case{"not json", 1}, Case{"[\"[\"]", 1}}) {
    SCOPED_TRACE(c.globs);
    const auto unusable = phase::detect(phase::ActivePhase{"P1", c.globs}, {"README.md"});
    EXPECT_TRUE(unusable.entries.empty());
    ASSERT_EQ(unusable.skipped.size(), 1u);
    EXPECT_EQ(unusable.skipped[0].reason, "phase has no machine-readable `path_globs` \u2014 boundary is not enforceable");
    EXPECT_EQ(unusable.diagnostics.size(), c.diagnostics);
  }
}

TEST(DriftSkipExtension, ComparesTheLastExtensionExactly) {
  for (const char* yes : {"deps.lock", "a/b/c.png", "lib.a", "x.tar.gz"}) EXPECT_TRUE(workflows::drift::per_change::skip_extension(yes)) << yes;
  // Case matters, and a name that is just a dot and a word has no extension. "a.png.txt" counts as
  // txt, and a dot in a directory name is not looked at.
  for (const char* no : {"a.LOCK", ".lock", "Makefile", "a.png.txt", "dir.lock/file"}) {
    EXPECT_FALSE(workflows::drift::per_change::skip_extension(no)) << no;
  }
}

manifests::ParsedManifest parsed_manifest(std::string path, std::unordered_map<std::string, std::string> deps) {
  return {std::move(path), std::move(deps)};
}

TEST(DriftTechStackDetector, DeclaredVersionsAgainstManifests) {
  // The JSON library keeps object keys sorted, so results follow ai, db, fe, misc, ui and not the
  // order written here: Postgres comes before React.
  const json stack = json::parse(R"({
    "fe": {"choice": "React", "version": "18.2.0"},
    "db": {"choice": "Postgres", "version": "15"},
    "ai": {"choice": "Claude", "rationale": "fast"},
    "misc": "plain text",
    "ui": {"choice": "Next.js", "version": "14"}})");
  // Both manifests differ from the declared React version, but one entry results, naming
  // web/package.json.
  const std::vector<manifests::ParsedManifest> parsed = {parsed_manifest("web/package.json", {{"react", "18.3.1"}, {"next", "14.0.0"}}),
                                                          parsed_manifest("sub/dir/package.json", {{"react", "1.0.0"}})};
  const auto out = tech_stack::detect(stack, parsed);
  EXPECT_EQ(out.total, 5u);
  std::vector<std::string> skipped;
  for (const auto& s : out.skipped) skipped.push_back(s.spec_ref + " " + s.reason);
  EXPECT_EQ(skipped, (std::vector<std::string>{"tech_stack.ai `Claude` has no pinned version",
                                               "tech_stack.misc no `choice` field"}));
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[0].summary, "Postgres: spec says 15 but dep is absent from all 2 manifest(s)");
  EXPECT_EQ(out.entries[0].severity, Severity::Medium);
  EXPECT_EQ(out.entries[0].evidence, (std::vector<Evidence>{evidence::SpecField{"tech_stack.db", "Postgres@15", "absent"}}));
  // A differing version is High, an absent dependency Medium. "React" finds "react" despite the
  // capital.
  const DriftEntry react{DriftKind::TechStack, Severity::High, "React: spec says 18.2.0 but web/package.json has 18.3.1",
                         {evidence::DependencyVersion{"React", "18.2.0", "18.3.1"}, evidence::File{"web/package.json"}},
                         "tech_stack.fe"};
  EXPECT_EQ(out.entries[1], react);
  // The name is not translated: "Next.js" does not find the package "next", although its version
  // 14.0.0 is there.
  EXPECT_EQ(out.entries[2].summary, "Next.js: spec says 14 but dep is absent from all 2 manifest(s)");

  const auto array_form = tech_stack::detect(
      json::parse(R"([{"devDependencies":{"b":"1.0.0","a":"2.0.0"}},{"dependencies":{}}])"), {});
  // Two dependencies plus one for the summary that lists none, which is skipped. With no manifests
  // both dependencies are reported, "a" first since keys are sorted.
  EXPECT_EQ(array_form.total, 3u);
  ASSERT_EQ(array_form.entries.size(), 2u);
  EXPECT_EQ(array_form.entries[0].spec_ref, "tech_stack[0].devDependencies.a");
  ASSERT_EQ(array_form.skipped.size(), 1u);
  EXPECT_EQ(array_form.skipped[0].spec_ref, "tech_stack[1]");
  EXPECT_EQ(tech_stack::detect(json(nullptr), parsed).total, 0u);
}

TEST(DriftTechStackDetector, TheListFormAndTheFormAnEarlierImportStoredBothRead) {
  const std::vector<manifests::ParsedManifest> parsed = {parsed_manifest("package.json", {{"react", "18.3.1"}})};
  // The list: an import's manifest summary beside the user's own pinned and unpinned entries.
  const auto list = tech_stack::detect(json::parse(R"([
    {"source":"package.json","dependencies":{"react":"18.2.0"}},
    {"manual":true,"name":"React","version":"^18.0.0","language":"frontend"},
    {"manual":true,"name":"Postgres","language":"database"}])"),
                                       parsed);
  // One dependency of the summary and two manual entries. "^18.0.0" is read as a range that 18.3.1
  // satisfies, so React brings no entry, and Postgres is skipped for lack of a version.
  EXPECT_EQ(list.total, 3u);
  EXPECT_EQ(summaries_of(list), std::vector<std::string>{"react: spec says 18.2.0 but package.json has 18.3.1"});
  ASSERT_EQ(list.skipped.size(), 1u);
  EXPECT_EQ(list.skipped[0].spec_ref + " " + list.skipped[0].reason, "tech_stack[2] `Postgres` has no pinned version");

  // {"detected":[...]} beside the user's categories: the detected summaries are read, not
  // skipped as a category without a choice.
  const auto stored = tech_stack::detect(
      json::parse(R"({"detected":[{"source":"package.json","dependencies":{"react":"18.2.0"}}],
                      "fe":{"choice":"React","version":"18.3.1"}})"),
      parsed);
  // The detected 18.2.0 disagrees with the manifest's 18.3.1, while the user's own 18.3.1 agrees,
  // leaving a single entry.
  EXPECT_EQ(stored.total, 2u);
  EXPECT_TRUE(stored.skipped.empty());
  ASSERT_EQ(stored.entries.size(), 1u);
  EXPECT_EQ(stored.entries[0].spec_ref, "tech_stack.detected[0].dependencies.react");
}

TEST(DriftDecisionDetector, ForbiddenDependenciesInManifests) {
  // The list may be JSON text inside a string or a real array. An empty list and unreadable text
  // both count as having no list.
  const json decisions = json::parse(R"([
    {"decision": "Use date-fns", "forbids": "[\"Moment\", \"left-pad\"]"},
    {"decision": "Nothing machine-checkable", "forbids": "[]"},
    {"decision": "Bad text", "forbids": "not json"},
    {"decision": "Array form", "forbids": ["moment"]}])");
  const std::vector<manifests::ParsedManifest> parsed = {parsed_manifest("package.json", {{"moment", "2.29.4"}}),
                                                          parsed_manifest("web/package.json", {{"moment", "1.0.0"}})};
  const auto out = decision::detect(decisions, parsed);
  EXPECT_EQ(out.total, 4u);
  // Both manifests contain moment, but a forbidden package gives one entry per decision, not one
  // per manifest: decisions[0] and decisions[3]. left-pad is in neither and adds nothing.
  ASSERT_EQ(out.entries.size(), 2u);
  const DriftEntry expected{DriftKind::Decision, Severity::High,
                            "decision violation: 'Moment' (in package.json) was forbidden by decision: Use date-fns",
                            {evidence::DependencyVersion{"Moment", "absent", "2.29.4"}, evidence::File{"package.json"}},
                            "decisions[0]"};
  EXPECT_EQ(out.entries[0], expected);
  EXPECT_EQ(out.entries[1].spec_ref, "decisions[3]");
  ASSERT_EQ(out.skipped.size(), 2u);
  EXPECT_EQ(out.skipped[0].reason, "decision has no `forbids` list \u2014 not machine-enforceable");
  EXPECT_EQ(decision::detect(json::object(), parsed).total, 0u);
}

TEST(DriftParseForbids, ReadsArraysAndArrayTexts) {
  using quorvane::enforcement::coverage::parse_forbids;
  EXPECT_EQ(parse_forbids(json{{"forbids", "[\"a\", \"b\", 3]"}}), (std::vector<std::string>{"a", "b"}));
  // Elements that are not strings are dropped, but strings are kept untouched: no trimming, and an
  // empty one stays.
  EXPECT_EQ(parse_forbids(json{{"forbids", json::array({" x ", 1, ""})}}), (std::vector<std::string>{" x ", ""}));
  // A null, a text holding an object, a number, a decision that is not an object and a missing key
  // all give an empty list instead of an error.
  for (const json& none : {json{{"forbids", nullptr}}, json{{"forbids", "{}"}}, json{{"forbids", 5}}, json::array(),
                           json::object()}) {
    EXPECT_TRUE(parse_forbids(none).empty()) << none;
  }
}

}  // namespace
}  // namespace quorvane::drift
