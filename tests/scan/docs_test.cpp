/*
 * Pins down which files the documentation and agent-instruction stages turn into items, and with
 * what category, title, confidence and preview. Path classification and word matching are checked
 * as plain functions over tables, while the stages run on files written into a temporary folder.
 * The documentation stage is run alone through a helper. The instruction stage is mostly observed
 * through the whole first pass, because what it may take depends on what an earlier stage took
 * already.
 */
#include "scan/docs.h"

#include <gtest/gtest.h>

#include "scan/scan_fixture.h"
#include "scan/scanner.h"
#include "scan/stages_extended/agent_instructions.h"

namespace quorvane::scan::stages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::scan_fixture::find_item;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::paths_of;
using testing::scan_fixture::put;

struct DocRun {
  Items items;
  DocFlags flags;
};

// Reports a failed scan with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then still gets whatever was collected.
DocRun docs_of(const fs::path& root) {
  DocRun run;
  EXPECT_TRUE(scan_docs(repo::RepoRoot(root), repo::build_ignore_set({}), run.items, run.flags));
  return run;
}

TEST(DocStage, ClassifyMd) {
  struct Case {
    const char* path;
    const char* category;
  };
  // A hyphen sets a word apart and an underscore does not: my-spec.md is a spec, design_system.md
  // a plain doc. Folder names count too, in either case and with either slash, yet specs under
  // docs/superpowers stays a doc.
  const Case cases[] = {
      {"docs/architecture/system.md", "architecture"},
      {"docs/specs/api.md", "spec"},
      {"docs/my-spec.md", "spec"},
      {"docs/spectrum.md", "doc"},
      {"docs/design_system.md", "doc"},
      {"docs/design-system/button.md", "architecture"},
      {"docs/superpowers/specs/x.md", "doc"},
      {"SPECS/README.md", "spec"},
      {"docs\\Requirements.md", "spec"},
      {"notes.md", "doc"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_md(c.path), c.category) << c.path;
}

TEST(DocStage, HasWholeWord) {
  struct Case {
    const char* text;
    const char* word;
    bool found;
  };
  // Text ends, hyphens, dots and non-ASCII bytes bound a word; letters and underscores do not. In
  // "xspec spec" the hit at offset 1 fails on its left side, so the search has to go on to the one
  // at offset 6.
  const Case cases[] = {
      {"spec", "spec", true},
      {"a-spec-b", "spec", true},
      {"specs", "spec", false},
      {"spec_b", "spec", false},
      {"xspec spec", "spec", true},
      {"a.spec", "spec", true},
      {"caf\xC3\xA9spec", "spec", true},
      {"", "spec", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_whole_word(c.text, c.word), c.found) << c.text;
}

TEST(DocStage, RootFiles) {
  TempDir dir;
  put(dir.path(), "readme.md", "# Hello");
  put(dir.path(), "ARCHITECTURE.md", "layers");
  put(dir.path(), "SPEC.md", "must");
  put(dir.path(), "LICENSE", "MIT");
  put(dir.path(), "notes.txt");
  auto run = docs_of(dir.path());
  struct Expect {
    const char* path;
    const char* category;
    double confidence;
  };
  const Expect expected[] = {
      {"readme.md", "doc", 1.0},
      {"ARCHITECTURE.md", "architecture", 1.0},
      {"SPEC.md", "spec", 0.9},
  };
  for (const auto& e : expected) {
    const auto* item = find_item(run.items, e.path);
    ASSERT_TRUE(item) << e.path;
    EXPECT_EQ(item->category, e.category) << e.path;
    EXPECT_EQ(item->title, e.path);
    // Exact comparison of doubles: 0.9 matches only while the stage stores that very double, so
    // passing it through a float would fail here.
    EXPECT_EQ(item->confidence, e.confidence) << e.path;
  }
  EXPECT_EQ(find_item(run.items, "readme.md")->content, R"({"preview":"# Hello"})");
  EXPECT_EQ(run.items.size(), 3u) << "readme.md once; notes.txt and the licence not at all";
  EXPECT_TRUE(run.flags.any && run.flags.architecture && run.flags.spec);
}

TEST(DocStage, FoldersContainersAndPackages) {
  TempDir dir;
  put(dir.path(), "docs/a/b/c/d/e/f/g/h/deep.md");      // eight levels below docs
  put(dir.path(), "docs/a/b/c/d/e/f/g/h/i/deeper.md");  // nine
  put(dir.path(), "docs/superpowers/plans/p.md");
  put(dir.path(), "docs/node_modules/x.md");
  put(dir.path(), "docs/guide.txt");
  // Folder names match whatever their case, and the item keeps the spelling found on disk.
  put(dir.path(), ".GITHUB/Copilot/instructions.md");
  put(dir.path(), "packages/ui/README.md");
  put(dir.path(), "packages/notes.md");
  // Under packages/ui the README and the docs folder are read, but Markdown in src is not.
  put(dir.path(), "packages/ui/src/guide.md");
  put(dir.path(), "packages/ui/docs/a/b.md");
  // A manifest marks a folder as a package, whose SPEC.md or DESIGN.md is then found outside docs.
  // The l and m chains set the depth limit: a package five folders down counts, one six down does
  // not.
  put(dir.path(), "services/api/package.json", "{}");
  put(dir.path(), "services/api/SPEC.md");
  put(dir.path(), "l1/l2/l3/l4/l5/go.mod");
  put(dir.path(), "l1/l2/l3/l4/l5/DESIGN.md");
  put(dir.path(), "m1/m2/m3/m4/m5/m6/go.mod");
  put(dir.path(), "m1/m2/m3/m4/m5/m6/DESIGN.md");
  auto run = docs_of(dir.path());
  // Sorted so that the order of the walk plays no part. The comparison is by bytes, which puts
  // packages/ui/README.md before packages/ui/docs.
  std::vector<std::string> paths = paths_of(run.items);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".GITHUB/Copilot/instructions.md", "docs/a/b/c/d/e/f/g/h/deep.md",
                                             "l1/l2/l3/l4/l5/DESIGN.md", "packages/notes.md", "packages/ui/README.md",
                                             "packages/ui/docs/a/b.md", "services/api/SPEC.md"}));
  const auto* spec = find_item(run.items, "services/api/SPEC.md");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->category, "spec");
  EXPECT_EQ(spec->confidence, 0.9);
}

TEST(DocStage, EmptyOrMissingRootLeavesFlagsClear) {
  TempDir dir;
  // A missing root is no failure: docs_of still expects the scan to succeed, only with nothing
  // found.
  for (const fs::path& root : {dir.path(), dir / "missing"}) {
    auto run = docs_of(root);
    EXPECT_TRUE(run.items.empty());
    EXPECT_FALSE(run.flags.any || run.flags.architecture || run.flags.spec);
  }
}

// The agent-instruction stage as the scan runs it, after the documentation stage.
TEST(AgentInstructionStage, FindsInstructionFilesNoEarlierStageTook) {
  TempDir dir;
  put(dir.path(), "CLAUDE.md", "root rules");
  put(dir.path(), "src/feature/CLAUDE.md", "feature rules");
  put(dir.path(), ".cursorrules", "cursor");
  put(dir.path(), ".windsurfrules", "windsurf");
  put(dir.path(), ".github/copilot.md", "copilot");
  put(dir.path(), ".github/copilot-instructions.md", "no");
  put(dir.path(), "lib/Agents.MD", "agents");
  put(dir.path(), "a/b/c/d/GEMINI.md", "four levels");
  put(dir.path(), "a/b/c/d/e/GEMINI.md", "five levels");
  put(dir.path(), ".claude/agents/x/CLAUDE.md", "artefact");
  put(dir.path(), ".claude/CLAUDE.md", "claude folder: the project's own instructions");
  put(dir.path(), ".claude/settings.local.json", "{}");
  put(dir.path(), "node_modules/pkg/CLAUDE.md", "ignored");
  auto result = scan_pass1(dir.path());
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> instruction_paths;
  for (const auto& item : result->items) {
    // Picks out this stage's items by confidence and category, as the root CLAUDE.md carries 0.9.
    // A readme.md would also be a doc at 1.0, so adding one to this tree would put it in the list.
    if (item.confidence == 1.0 && item.category == "doc") instruction_paths.push_back(item.source_path);
  }
  std::sort(instruction_paths.begin(), instruction_paths.end());
  EXPECT_EQ(instruction_paths,
            (std::vector<std::string>{".claude/CLAUDE.md", ".cursorrules", ".github/copilot.md", ".windsurfrules",
                                      "a/b/c/d/GEMINI.md", "lib/Agents.MD", "src/feature/CLAUDE.md"}));
  const auto* root_claude = find_item(result->items, "CLAUDE.md");
  ASSERT_TRUE(root_claude);
  EXPECT_EQ(root_claude->confidence, 0.9) << "taken once, by the documentation stage";
  const auto* feature = find_item(result->items, "src/feature/CLAUDE.md");
  ASSERT_TRUE(feature);
  EXPECT_EQ(feature->title, "CLAUDE.md");
  EXPECT_EQ(feature->content, R"({"preview":"feature rules"})");
  EXPECT_EQ(find_item(result->items, "lib/Agents.MD")->title, "Agents.MD");
}

TEST(AgentInstructionStage, AnInstructionFileAloneIsDocumentation) {
  TempDir dir;
  put(dir.path(), "src/feature/CLAUDE.md", "feature rules");
  auto result = scan_pass1(dir.path());
  ASSERT_TRUE(result);
  // Gaps of other categories may well be reported for so small a tree; only a documentation gap
  // would be wrong.
  for (const auto& gap : result->gaps) EXPECT_NE(gap.category, "doc");
}

TEST(AgentInstructionStage, PathsDifferingOnlyInCaseGiveOneItem) {
  TempDir dir;
  // Two files where the file system tells case apart, one file written twice where it does not;
  // one item is right for both.
  put(dir.path(), "x/CLAUDE.md");
  put(dir.path(), "x/claude.md");
  Items items;
  std::unordered_set<std::string> seen;
  bool found = false;
  repo::RepoRoot repo(dir.path());
  repo::Descent descent(repo);
  // Called directly with an empty seen set, so the clash is between the two files of this walk and
  // not with a path an earlier stage took.
  stages_extended::agent_instructions::walk(repo, descent, dir.path(), repo::build_ignore_set({}), items, seen, found, 0);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvane::scan::stages
