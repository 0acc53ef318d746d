/*
 * Exercises a derivation in both directions: rows of a project become a JSON document plus an
 * index from (kind, ref) to the item's text, and a JSON reply becomes proposals checked against
 * that index. The parsing and summary functions run on literal JSON, and the reply tests fill a
 * DerivationTexts by hand, so neither needs a database. The tests of build_input store rows
 * through the fixture's helpers and read them back through built(). The index ties the halves
 * together, since a reply's target_ref must be a key that was put there.
 */
#include "enforcement/derivation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/utf8_lossy.h"
#include "enforcement/fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::enforcement::derivation {
namespace {

using nlohmann::json;
using testing::EnforcementDbTest;

// An element without a usable text keeps its slot with an empty string, because the position
// becomes part of the ref. If the 5 at index 1 were dropped, "b" would move from 2 to 1 and a ref
// to it would name another stored item.
TEST(EnforcementDerivationTexts, IndexedEntriesKeepEveryPosition) {
  struct Case {
    const char* label;
    std::string text;
    json expected;
  };
  // The array case covers each way an element can lack a text: a number, an object without the
  // key, and an object whose key holds a number. Input that is no JSON array yields an empty list
  // and no error.
  const Case cases[] = {
      {"mixed elements", R"(["a", 5, {"constraint":"b","pattern":"x"}, {"other":"c"}, {"constraint":7}])",
       json::parse(R"([{"index":0,"text":"a"},{"index":1,"text":""},{"index":2,"text":"b"},)"
                   R"({"index":3,"text":""},{"index":4,"text":""}])")},
      {"not JSON", "[oops", json::array()},
      {"an object", R"({"constraint":"a"})", json::array()},
      {"empty", "", json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_indexed_entries(c.text, "constraint"), c.expected) << c.label;
  }

  DerivationTexts texts;
  // The second argument is the stem of the ref: an entry with index 2 under "constraints" is
  // stored as "constraints[2]".
  texts.add_indexed("constraint", "constraints", cases[0].expected);
  EXPECT_EQ(texts.get("constraint", "constraints[0]"), "a");
  EXPECT_EQ(texts.get("constraint", "constraints[2]"), "b");
  EXPECT_EQ(texts.get("constraint", "constraints[3]"), "");
  // get answers an empty string both for an empty text and for an unknown ref, so only the size
  // shows that the three textless entries were stored too.
  EXPECT_EQ(texts.size(), 5u);
  // Odd entries: a negative or missing index counts as 0, a non-string text as empty.
  texts.add_indexed("non_goal", "non_goals", json::parse(R"([{"index":-3,"text":"neg"},{"text":9}])"));
  // Both entries land on index 0: -3 is raised to 0 and the missing index counts as 0. The second
  // entry, whose text 9 is no string, comes later and overwrites "neg" with an empty text.
  EXPECT_EQ(texts.get("non_goal", "non_goals[0]"), "");
  texts.insert("phase", "ph1", "first");
  texts.insert("phase", "ph1", "second");
  EXPECT_EQ(texts.get("phase", "ph1"), "second");
  EXPECT_EQ(texts.get("phase", "ph2"), "");
}

// Two stored shapes are summarized: an object of categories gives "key: choice@version" lines, and
// an array of manifests gives one line for each source.
TEST(EnforcementDerivationTexts, TechStackSummaries) {
  struct Case {
    const char* label;
    std::string tech_stack;
    std::string summary;
  };
  // In the object, "size" is no object and "ui" has no choice, so neither gets a line. In the
  // manifest, dependencies come before devDependencies; the object-valued "k" is not counted,
  // which leaves 5 + 5 = 10 entries, eight shown and "+2 more". A manifest without a source is
  // left out, and one whose dependencies are no object shows its name alone.
  const Case cases[] = {
      {"categories in key order",
       R"({"runtime":{"choice":"node","version":"20"},"db":{"choice":"sqlite"},"size":3,"ui":{"version":"1"}})",
       "db: sqlite\nruntime: node@20"},
      {"manifests", R"([{"source":"package.json","dependencies":{"a":"1","b":"2","c":"3","d":"4","e":"5"},)"
                    R"("devDependencies":{"f":"6","g":"7","h":"8","i":"9","j":"10","k":{}}},)"
                    R"({"source":"Cargo.toml","language":"rust"},{"language":"go"},{"source":"x.txt","dependencies":[]}])",
       "package.json: a@1, b@2, c@3, d@4, e@5, f@6, g@7, h@8 (+2 more)\nCargo.toml (rust)\nx.txt"},
      {"not JSON", "{oops", ""},
      {"a string", R"("node")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_tech_stack(c.tech_stack), c.summary) << c.label;

  std::string many = "{";
  // The zero-padded keys sort in the order of their numbers. Each summary line has 11 characters,
  // so 300 lines and 299 newlines make 3599 characters before the cut.
  for (int i = 0; i < 300; ++i) many += fmt::format(R"({}"k{:03}":{{"choice":"ééééé"}})", i ? "," : "", i);
  many += "}";
  std::string summary = summarize_tech_stack(many);
  // The limit counts code points, not bytes: every é takes two bytes, so a cut by bytes would give
  // a shorter summary. No truncation mark is added on top.
  EXPECT_EQ(core::utf8::count_code_points(summary), kTechStackSummaryChars);
  EXPECT_TRUE(summary.starts_with("k000: ééééé\nk001"));
  // "hé" is two characters but three bytes; cutting after two bytes would split the é and leave
  // invalid UTF-8.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("héllo", 9), "héllo");
}

class EnforcementBuildInputTest : public EnforcementDbTest {
 protected:
  // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded and an empty
  // input returned; the calling test then runs on with it.
  DerivationInput built(const std::string& project = "p1") {
    auto input = build_input(conn, project);
    EXPECT_TRUE(input) << input.error();
    return input ? std::move(*input) : DerivationInput{};
  }
};

TEST_F(EnforcementBuildInputTest, TheDocumentHoldsTheEightMembersAndTheTextsIndex) {
  set_project_texts("p1", R"(["No TODOs", {"constraint":"Small files","pattern":"x"}])", R"([{"non_goal":"No mobile"}])",
                    R"({"lang":{"choice":"C++","version":"23"}})");
  // Rows are stored in the opposite order to the one expected, for decisions and phases alike, so
  // insertion order alone would fail the comparison.
  decision("d2", "Use SQLite", "p1", "[]", "2026-01-02T00:00:00.000Z");
  decision("d1", "No ORM", "p1", "[]", "2026-01-01T00:00:00.000Z");
  decision("dx", "Other project's", "p2");
  phase("ph2", "Second", 2);
  phase("ph1", "First", 1);
  node("n1", "spec", "Spec body");

  DerivationInput input = built();
  // The comparison is of the serialized text, so names, nulls and array order all count.
  // nlohmann's default object type sorts its keys, which makes the string stable.
  EXPECT_EQ(input.document.dump(),
            R"({"constraints":[{"index":0,"text":"No TODOs"},{"index":1,"text":"Small files"}],)"
            R"("decisions":[{"id":"d1","rationale":"because","text":"No ORM"},{"id":"d2","rationale":"because","text":"Use SQLite"}],)"
            R"("directory_tree":null,"non_goals":[{"index":0,"text":"No mobile"}],)"
            R"("phases":[{"boundary":"bound","description":"desc","id":"ph1","name":"First"},)"
            R"({"boundary":"bound","description":"desc","id":"ph2","name":"Second"}],"project_goal":"Ship it",)"
            R"("spec_docs":[{"excerpt":"Spec body","name":"name-n1","node_id":"n1"}],"tech_stack_summary":"lang: C++@23"})");
  EXPECT_EQ(input.texts.get("constraint", "constraints[1]"), "Small files");
  EXPECT_EQ(input.texts.get("non_goal", "non_goals[0]"), "No mobile");
  EXPECT_EQ(input.texts.get("decision", "d2"), "Use SQLite");
  EXPECT_EQ(input.texts.get("phase", "ph1"), "First");
  // A spec document is indexed under its node id with its name as the text, not its content.
  EXPECT_EQ(input.texts.get("spec_doc", "n1"), "name-n1");
  EXPECT_EQ(input.texts.get("decision", "dx"), "");

  // An unknown project is an error, not a document with empty members.
  auto missing = build_input(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
}

TEST_F(EnforcementBuildInputTest, SpecDocumentsAreActiveSpecsFirstAtMostTenNeverWithheld) {
  // Five standards created before seven specs, plus nodes that are never sent.
  int second = 0;
  // The counter runs on through all the inserts, so creation times strictly increase: std0 to std4
  // get seconds 0 to 4 and spec0 to spec6 get 8 to 14. The standards are older, so the specs can
  // come first only because of their type.
  for (int i = 0; i < 5; ++i) node(fmt::format("std{}", i), "standard", "standard text", true, "p1", second++);
  node("inactive", "spec", "x", false, "p1", second++);
  node("rule", "rule", "x", true, "p1", second++);
  // The content starts with the withheld marker, and the id and name contain the same word, so the
  // search of the whole document below would catch any of the three.
  node("withheld", "spec", "[content withheld: suspicious]", true, "p1", second++);
  for (int i = 0; i < 7; ++i) node(fmt::format("spec{}", i), "spec", std::string(600, 'a'), true, "p1", second++);
  node("other", "spec", "x", true, "p2", second++);

  DerivationInput input = built();
  std::vector<std::string> sent;
  for (const auto& doc : input.document["spec_docs"]) {
    sent.push_back(doc["node_id"]);
    // The contents are plain ASCII, so the byte size compared here equals the number of
    // characters.
    EXPECT_LE(doc["excerpt"].get<std::string>().size(), kExcerptChars);
  }
  // Twelve nodes qualify, seven specs and five standards. The cap of ten takes all the specs and
  // then the three oldest standards.
  EXPECT_EQ(sent, (std::vector<std::string>{"spec0", "spec1", "spec2", "spec3", "spec4", "spec5", "spec6", "std0",
                                            "std1", "std2"}));
  EXPECT_EQ(input.texts.get("spec_doc", "std2"), "name-std2");
  // A node cut off by the cap is not indexed either, so the index holds no spec document that was
  // not sent.
  EXPECT_EQ(input.texts.get("spec_doc", "std3"), "");
  EXPECT_EQ(input.texts.get("spec_doc", "withheld"), "");
  EXPECT_EQ(input.document.dump().find("withheld"), std::string::npos);
}

TEST_F(EnforcementBuildInputTest, TheDirectoryTreeComesFromTheSnapshotOnlyWithARepository) {
  snapshot_file("src/b.cpp");
  snapshot_file("src/a.cpp");
  snapshot_file("README.md");
  // Snapshot rows alone are not enough: without a repository connection the member is null.
  EXPECT_TRUE(built().document["directory_tree"].is_null());

  repository();
  EXPECT_EQ(built().document["directory_tree"], "README.md\nsrc/a.cpp\nsrc/b.cpp");

  repository("p2");
  // A connected repository with no files to list gives an empty string, which keeps it distinct
  // from the null of a project without a repository.
  EXPECT_EQ(built("p2").document["directory_tree"], "");
  // Each path has 4 + 4 + 1 + 80 = 89 characters, so 400 of them with newlines between make 35999,
  // which is past the limit.
  for (int i = 0; i < 400; ++i) snapshot_file(fmt::format("dir/{:04}/{}", i, std::string(80, 'x')), "p2");
  std::string tree = built("p2").document["directory_tree"];
  const std::string tail = "\n... (truncated)";
  ASSERT_TRUE(tree.ends_with(tail));
  // The limit applies to the listing itself; the truncation mark is added after it, so the whole
  // string is longer than the limit by the mark's length.
  EXPECT_EQ(tree.size(), kDirectoryTreeChars + tail.size());
  EXPECT_TRUE(tree.starts_with("dir/0000/"));
}

TEST_F(EnforcementBuildInputTest, StoredTextThatIsNotUtf8IsSentReplacedButIndexedAsStored) {
  const std::string broken = "Use \xff\xfe here";
  decision("d1", broken);
  DerivationInput input = built();
  // nlohmann's dump throws on invalid UTF-8 by default, so a stored text must be repaired before
  // it enters the document. Here each of the two bad bytes becomes one U+FFFD.
  EXPECT_NO_THROW((void)input.document.dump());
  EXPECT_EQ(input.document["decisions"][0]["text"], "Use \xEF\xBF\xBD\xEF\xBF\xBD here");
  EXPECT_EQ(input.texts.get("decision", "d1"), broken);
}

TEST(EnforcementDerivationReply, ProposalsAreReadFromTheReply) {
  DerivationTexts texts;
  texts.insert("constraint", "constraints[0]", "No TODOs");
  texts.insert("phase", "ph1", "First");
  // Six elements, of which three are kept. A wrong element is skipped by itself and does not spoil
  // its neighbours.
  const json reply = json::parse(R"({"proposals":[
      {"target_kind":"constraint","target_ref":"constraints[0]","enforceable":true,"reason":"grep",
       "severity":"low","pattern":"TODO","extra":1},
      {"target_kind":"phase","target_ref":"ph1","path_globs":["src/**"],"forbids":null},
      {"target_kind":"Constraint","target_ref":"constraints[0]"},
      {"target_ref":"constraints[0]"},
      {"target_kind":"constraint","target_ref":"constraints[0]","pattern":null,"severity":"high","enforceable":"yes"},
      "not an object"
  ]})");
  testing::LogCapture logs;
  auto parsed = parse_derivation_response(reply, texts);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  // The payload gathers the rule fields in key order, so pattern precedes severity although the
  // reply had them the other way round. The unknown "extra" is dropped, and the last member is the
  // item's text from the index, not from the reply.
  EXPECT_EQ((*parsed)[0], (NewProposal{"constraint", "constraints[0]", R"({"pattern":"TODO","severity":"low"})", true,
                                       "grep", "No TODOs"}));
  EXPECT_EQ((*parsed)[1], (NewProposal{"phase", "ph1", R"({"path_globs":["src/**"]})", false, "", "First"}));
  // A null pattern is left out of the payload, and "yes" is no boolean, so enforceable falls back
  // to false just as when it is missing.
  EXPECT_EQ((*parsed)[2], (NewProposal{"constraint", "constraints[0]", R"({"severity":"high"})", false, "", "No TODOs"}));
  auto skipped = logs.find("enforcement derivation: skipping proposal with unknown target_kind");
  // The kind match is case-sensitive, so "Constraint" is unknown. A missing kind and an element
  // that is no object are logged by the same message, with an empty target_kind for the missing
  // one.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].field("target_kind"), "Constraint");
  EXPECT_EQ(skipped[1].field("target_kind"), "");

  auto empty = parse_derivation_response(json::parse(R"({"proposals":[]})"), texts);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unlike a bad element, a reply without a proposals array is refused as a whole, while an empty
  // array is a valid answer with nothing in it.
  for (const char* bad : {R"({"proposals":{}})", R"({})", R"([])", "null"}) {
    auto refused = parse_derivation_response(json::parse(bad), texts);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "derivation response missing proposals array");
  }
}

TEST(EnforcementDerivationReply, ProposalsNoAcceptanceCouldApplyAreDroppedWithALogLine) {
  // Only refs the input showed can be accepted: anything else would sit in the list for good.
  DerivationTexts texts;
  texts.insert("constraint", "constraints[0]", "No TODOs");
  // The check must ask whether the ref is present and not whether its text is empty, or this item
  // would be dropped.
  texts.insert("non_goal", "non_goals[1]", "");  // shown, with an empty text
  texts.insert("decision", "d1", "Use SQLite");
  struct Case {
    const char* kind;
    const char* ref;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"constraint", "constraints[0]", true},
      {"non_goal", "non_goals[1]", true},
      {"decision", "d1", true},
      {"constraint", "0", false},               // the index alone, not the item's ref
      {"constraint", "constraints[7]", false},  // no such item was shown
      {"constraint", "non_goals[1]", false},    // another kind's item
      {"decision", "constraints[0]", false},
      {"phase", "d1", false},
      {"decision", "", false},
  };
  for (const auto& c : cases) {
    // A new capture for every case keeps the log lines of earlier cases out of the count.
    testing::LogCapture logs;
    const json reply = {{"proposals", json::array({{{"target_kind", c.kind}, {"target_ref", c.ref}}})}};
    auto parsed = parse_derivation_response(reply, texts);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->size(), c.kept ? 1u : 0u) << c.kind << " " << c.ref;
    auto dropped = logs.find("enforcement derivation: dropping proposal whose target_ref names no item shown");
    // Each proposal is either kept or logged once, so nothing disappears silently.
    ASSERT_EQ(dropped.size(), c.kept ? 0u : 1u) << c.kind << " " << c.ref;
    if (!c.kept) {
      EXPECT_EQ(dropped[0].field("target_ref"), c.ref);
    }
  }
}

TEST_F(EnforcementBuildInputTest, ANeverActivatedRepositoryGivesItsTreeFromDisk) {
  // Connected, never activated: no snapshot row at all, yet the repository holds files.
  testing::TempDir repo;
  for (const char* path : {"src/main.cpp", "README.md", "node_modules/x/index.js"}) {
    // An ofstream does not create missing folders, so the parents must exist first.
    std::filesystem::create_directories((repo.path() / path).parent_path());
    std::ofstream(repo.path() / path) << "x";
  }
  // The row is inserted directly because the repository() helper stores a fixed path, and this
  // test needs the folder just filled.
  ASSERT_TRUE(conn.execute("INSERT INTO repo_connection (id, project_id, path) VALUES ('r1', 'p1', ?1)",
                           repo.path().string()));
  // The file under node_modules is on disk but must not be listed.
  EXPECT_EQ(built().document["directory_tree"], "README.md\nsrc/main.cpp");

  // Once the project has a snapshot, that is the tree.
  snapshot_file("only/this.cpp");
  // The snapshot replaces the listing from disk and is not merged with it: README.md and
  // src/main.cpp are gone from the tree.
  EXPECT_EQ(built().document["directory_tree"], "only/this.cpp");
}

}  // namespace
}  // namespace quorvane::enforcement::derivation
