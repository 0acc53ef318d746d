/*
 * Runs the first scan pass over real temporary folders and checks its findings, its gaps and the
 * drawn directory tree. Most tests follow one path: write a small project with put, call scan_ok,
 * then look items up by path and category. Others call analyse_gaps directly, so that a gap rule
 * can be tried without the scanning stages. Several cases are about what must stay out of the
 * results: ignored folders, links leading outside, pipes, secrets, and agent settings or generated
 * blocks.
 */
#include "scan/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scan/gaps.h"
#include "scan/scan_fixture.h"
#include "support/log_capture.h"

namespace quorvane::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::scan_fixture::content_of;
using testing::scan_fixture::find_item;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::paths_of;
using testing::scan_fixture::put;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// reports the error and hands back an empty result, so the caller can carry on.
ScanResult scan_ok(const fs::path& root) {
  auto result = scan_pass1(root);
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : ScanResult{};
}

// Finds the tree by its title, since that item has no source path, and returns an empty string
// when the scan drew no tree.
std::string tree_of(const ScanResult& result) {
  for (const auto& item : result.items) {
    if (item.title == "Directory Structure") return content_of(item)["tree"].get<std::string>();
  }
  return {};
}

// The order matters, as the whole vector is compared. The third member is a JSON array held as
// text, so spacing inside it counts too.
const std::vector<ScannedGap> kEmptyFolderGaps = {
    {"architecture", "No architecture documentation found", R"(["README.md"])"},
    {"spec", "No specification or requirements documentation found", R"(["README.md","docs/"])"},
    {"doc", "No documentation files found at all", R"(["README.md"])"},
    {"schema", "No database schema found (Prisma, Drizzle, Django models, etc.)",
     R"(["prisma/schema.prisma","src/db/","models/"])"},
    {"environment", "No environment template found (.env.example)", R"([".env.example",".env.template"])"},
};

TEST(ScanPass1, EmptyAndMissingRootsGiveTheFiveGaps) {
  TempDir dir;
  for (const fs::path& root : {dir.path(), dir / "missing"}) {
    // A root that does not exist is not an error: it gives the same gaps as an empty folder.
    auto result = scan_ok(root);
    EXPECT_TRUE(result.items.empty()) << root;
    EXPECT_EQ(result.gaps, kEmptyFolderGaps) << root;
  }
}

TEST(ScanPass1, StagesAppendInTheirFixedOrderAndLogTheirCompletion) {
  TempDir dir;
  put(dir.path(), "package.json", R"({"name":"web"})");
  put(dir.path(), "tsconfig.json", "{}");
  put(dir.path(), "README.md", "# Web");
  put(dir.path(), "src/feature/CLAUDE.md", "rules");
  put(dir.path(), "src/main.rs", "fn main() {}");
  put(dir.path(), "schema.prisma", "model A {}");
  put(dir.path(), ".env.example", "A=1");
  put(dir.path(), "app/page.tsx", "export default 1");
  put(dir.path(), ".github/workflows/ci.yml", "on: push");
  // Must exist before the scan starts, or the stage records below would be missed.
  testing::LogCapture logs;
  auto result = scan_ok(dir.path());
  std::vector<std::string> categories;
  for (const auto& item : result.items) {
    // Collapses runs of equal categories. A category that came back later would appear twice in
    // the list, so the comparison also catches stages that interleave.
    if (categories.empty() || categories.back() != item.category) categories.push_back(item.category);
  }
  const std::vector<std::string> expected = {"tech_stack",  "config",    "doc",   "entry_point", "schema",
                                             "environment", "structure", "route", "ci"};
  EXPECT_EQ(categories, expected);
  std::vector<std::string> stages;
  for (const auto& record : logs.find("scan stage complete")) stages.push_back(record.field("stage"));
  // There are ten stages but nine categories, because docs and agent_instructions both produce doc
  // items. The stage named structure yields entry_point items, while the category structure comes
  // from directory_tree.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"manifests", "configs", "docs", "agent_instructions", "structure", "schemas",
                                      "environment", "directory_tree", "framework_entry_points", "ci_workflows"}));
  EXPECT_EQ(logs.find("project scan started").at(0).field("project_path"), dir.path().string());
  EXPECT_TRUE(logs.contains("project scan complete"));
  // Documentation, a schema and an environment template were found: only the spec and
  // architecture gaps remain.
  ASSERT_EQ(result.gaps.size(), 2u);
  EXPECT_EQ(result.gaps[0].category, "architecture");
  EXPECT_EQ(result.gaps[0].suggested_sources, R"(["README.md","src/"])");
  EXPECT_EQ(result.gaps[1].category, "spec");
}

TEST(ScanPass1, GitignoredFoldersReachOnlyTheDocumentationAndCiStages) {
  TempDir dir;
  put(dir.path(), ".gitignore", "/generated/\n");
  // Outside the ignored folder each of these names could interest some stage, such as the
  // manifest, entry point or environment one. Inside it, just the two Markdown files may be
  // reported.
  for (const char* file : {"generated/README.md", "generated/CLAUDE.md", "generated/package.json",
                           "generated/src/main.rs", "generated/.env.example", "generated/Makefile"}) {
    put(dir.path(), file);
  }
  auto result = scan_ok(dir.path());
  std::set<std::string> categories;
  for (const auto& item : result.items) {
    if (item.source_path.starts_with("generated/")) categories.insert(item.category);
  }
  EXPECT_EQ(categories, (std::set<std::string>{"doc"}));
  EXPECT_TRUE(find_item(result.items, "generated/README.md")) << "documentation beside a manifest";
  EXPECT_TRUE(find_item(result.items, "generated/CLAUDE.md")) << "agent instructions look inside it too";
  EXPECT_EQ(tree_of(result).find("generated"), std::string::npos);
}

TEST(ScanPass1, RecordedPathsAreRelativeAndInsideTheRoot) {
  TempDir dir;
  put(dir.path(), "README.md");
  put(dir.path(), "packages/api/src/index.ts");
  put(dir.path(), "packages/api/package.json", "{}");
  // The extra "." in the root checks that recorded paths do not pick up parts of the way the root
  // was spelled.
  auto result = scan_ok(dir / ".");
  ASSERT_FALSE(result.items.empty());
  for (const auto& item : result.items) {
    EXPECT_FALSE(item.source_path.starts_with('/')) << item.source_path;
    for (const auto& part : fs::path(item.source_path)) EXPECT_NE(part, "..") << item.source_path;
  }
}

// A repository that links back to itself and out to the whole machine.
class LinkedRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "repo";
    put(root, "README.md", "# Repo");
    put(root, "src/main.rs", "fn main() {}");
    put(root, "docs/guide.md", "guide");
    put(outside.path(), "README.md", "outside marker");
    put(outside.path(), "docs/leak.md", "outside marker");
    put(outside.path(), "src/main.rs", "outside marker");
    put(outside.path(), "package.json", R"({"name":"outside marker"})");
    // Each link leads back to the root, so a walk that followed them would multiply its paths by
    // ten at every level: a thousand after three.
    for (int i = 0; i < 10; ++i) fs::create_symlink(".", root / ("loop" + std::to_string(i)));
    fs::create_symlink("/", root / "slash");
    fs::create_symlink(outside.path(), root / "elsewhere");
    // This and the next link point at single files, which a guard that checked just folders would
    // let through. The marker text in the targets reveals any read outside the root.
    fs::create_symlink(outside / "package.json", root / "package.json");
    fs::create_symlink(outside / "README.md", root / "docs/outside.md");
    fs::create_symlink("..", root / "docs/up");
  }
  TempDir dir;
  TempDir outside;
  fs::path root;
};

TEST_F(LinkedRepoTest, TheScanEndsPromptlyListsEachFileOnceAndReadsNothingOutside) {
  const auto started = std::chrono::steady_clock::now();
  auto result = scan_ok(root);
  // A generous bound: it is there to catch a walk that keeps going round the links, not to measure
  // speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::multiset<std::string> seen;
  for (const auto& item : result.items) {
    EXPECT_EQ(item.content.find("outside marker"), std::string::npos) << item.source_path;
    EXPECT_EQ(item.title.find("outside marker"), std::string::npos) << item.source_path;
    // The key joins category and path because one file may be reported under two categories, but
    // not twice under the same one. The tree item has no path and is left out.
    if (!item.source_path.empty()) seen.insert(item.category + " " + item.source_path);
  }
  for (const auto& key : seen) EXPECT_EQ(seen.count(key), 1u) << key;
  EXPECT_EQ(paths_of(result.items, "entry_point"), std::vector<std::string>{"src/main.rs"});
  EXPECT_EQ(paths_of(result.items, "tech_stack"), std::vector<std::string>{}) << "a linked manifest outside";
  EXPECT_TRUE(find_item(result.items, "docs/guide.md"));
  EXPECT_FALSE(find_item(result.items, "docs/outside.md"));
  const std::string tree = tree_of(result);
  // None of the links is drawn, not even those that stay inside the repository, such as loop0 and
  // docs/up.
  EXPECT_EQ(tree,
            "\u251C\u2500\u2500 docs/\n\u2502   \u2514\u2500\u2500 guide.md\n\u251C\u2500\u2500 src/\n"
            "\u2502   \u2514\u2500\u2500 main.rs\n\u2514\u2500\u2500 README.md\n");
}

TEST(ScanPass1, PipesAndDevicesAreSkippedWithoutBlocking) {
  TempDir dir;
  // Opening a pipe for reading blocks until a writer appears, and /dev/zero has no end. The scan
  // must therefore check the file type before reading, and finishing at all is part of this test.
  ASSERT_EQ(::mkfifo((dir / "README.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "tsconfig.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / ".env.example").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "schema.graphql");
  auto result = scan_ok(dir.path());
  // No tree item is expected either, so special files do not count as something to draw.
  EXPECT_TRUE(result.items.empty()) << result.items.size();
}

TEST(ScanPass1, SecretsStayOutOfFindings) {
  TempDir dir;
  const std::string token = "qv_proj_7d1e0c9a5b";
  // A configuration file that happens to carry an agent-style server entry.
  put(dir.path(), "vercel.json",
      R"({"mcpServers":{"quorvane":{"type":"http","url":"http://127.0.0.1:4000/mcp","headers":{"Authorization":"Bearer )" +
          token + R"("}},"local":{"command":"srv","env":{"API_KEY":")" + token + R"(x"}}}})");
  // A pattern without a slash matches at any depth, so it also covers the file under infra.
  put(dir.path(), ".gitignore", "terraform.tfvars\n");
  put(dir.path(), "infra/terraform.tfvars", "password = \"" + token + "\"");
  put(dir.path(), ".env", "TOKEN=" + token);
  put(dir.path(), ".env.example", "TOKEN=\n");
  auto result = scan_ok(dir.path());
  for (const auto& item : result.items) {
    // Searching every item's content for the raw token catches a leak through any stage, not just
    // through the configuration file.
    EXPECT_EQ(item.content.find(token), std::string::npos) << item.source_path << ": " << item.content;
  }
  const auto* mcp = find_item(result.items, "vercel.json", "config");
  ASSERT_TRUE(mcp) << "the file is still reported";
  const std::string preview = content_of(*mcp)["content"];
  EXPECT_NE(preview.find(R"("Authorization":"[redacted]")"), std::string::npos) << preview;
  EXPECT_NE(preview.find(R"("API_KEY":"[redacted]")"), std::string::npos) << preview;
  EXPECT_NE(preview.find(R"("url":"http://127.0.0.1:4000/mcp")"), std::string::npos) << "other values stay";
  EXPECT_FALSE(find_item(result.items, "infra/terraform.tfvars"));
  EXPECT_FALSE(find_item(result.items, ".env"));
}

TEST(ScanPass1, AgentConfigurationLicencesAndOurOwnBlocksAreNoFindings) {
  TempDir dir;
  // A file holding nothing but this block counts as having no text from the user. The root
  // AGENTS.md and src/AGENTS.md are such files, the latter with blank lines around the block, and
  // neither is expected below.
  const std::string ours = "<!-- quorvane-managed-start v=1 project=p -->\nCall the MCP tools.\n<!-- quorvane-managed-end -->\n";
  put(dir.path(), "README.md", "# Shop\n");
  put(dir.path(), ".mcp.json", R"({"mcpServers":{}})");
  put(dir.path(), "tools/.mcp.json", R"({"mcpServers":{}})");
  // Claude Code's CLAUDE.md and skills are the project's documents; its settings and hooks are not.
  put(dir.path(), ".claude/CLAUDE.md", "# Claude's own notes\n");
  put(dir.path(), ".claude/skills/x/CLAUDE.md", "# skill\n");
  put(dir.path(), ".claude/skills/deploy/SKILL.md", "# Deploy\nRun the release script.\n");
  put(dir.path(), ".claude/settings.json", R"({"hooks":{}})");
  put(dir.path(), ".claude/hooks/CLAUDE.md", "# hook notes\n");
  put(dir.path(), ".cursor/rules/quorvane.md", "# rules\n");
  put(dir.path(), ".cursor/mcp.json", "{}");
  put(dir.path(), ".gemini/GEMINI.md", "# gemini\n");
  put(dir.path(), ".codex/AGENTS.md", "# codex\n");
  for (const char* licence : {"LICENSE", "LICENSE.md", "licence.txt", "COPYING", "NOTICE", "LICENSE-MIT"}) {
    put(dir.path(), licence, "Permission is hereby granted\n");
  }
  // The manifest makes packages/ui a place where documentation is looked for, so the licence
  // beside it has to be rejected by its name.
  put(dir.path(), "packages/ui/package.json", "{}");
  put(dir.path(), "packages/ui/LICENSE.md", "MIT\n");
  put(dir.path(), "AGENTS.md", ours);
  put(dir.path(), "src/AGENTS.md", "\n" + ours + "\n");
  put(dir.path(), "CLAUDE.md", "# Team rules\n- Use cents\n\n" + ours);
  auto result = scan_ok(dir.path());

  std::vector<std::string> docs;
  for (const auto& item : result.items) {
    EXPECT_NE(item.category, "config") << item.source_path;
    if (item.category == "doc" || item.category == "spec" || item.category == "architecture") {
      docs.push_back(item.source_path);
    }
  }
  // Items arrive in stage order, so sorting makes the comparison independent of which stage found
  // a document. Byte order puts names starting with a dot first.
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, (std::vector<std::string>{".claude/CLAUDE.md", ".claude/skills/deploy/SKILL.md",
                                            ".claude/skills/x/CLAUDE.md", "CLAUDE.md", "README.md"}));
  const auto* claude = find_item(result.items, "CLAUDE.md");
  ASSERT_TRUE(claude);
  const std::string preview = content_of(*claude)["preview"];
  EXPECT_TRUE(preview.starts_with("# Team rules\n- Use cents\n")) << preview;
  EXPECT_EQ(preview.find("quorvane-managed"), std::string::npos) << "the user's text stays, ours goes";
}

// ---- Gap analysis ----

TEST(AnalyseGaps, SingleRepositoryFolder) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    bool gap;
  };
  // The gap needs exactly one visible subfolder that is a repository, and a root that is not one
  // itself. A README or package.json at the root, in any letter case, shows that the root is a
  // project and cancels it; an ordinary file such as notes.txt does not.
  const Case cases[] = {
      {"one repository beside hidden and ignored folders", {"my-app/.git", ".vscode", "node_modules"}, {}, true},
      {"a README beside it", {"my-app/.git"}, {"readme.MD"}, false},
      {"a package.json beside it", {"my-app/.git"}, {"PACKAGE.JSON"}, false},
      {"two repositories", {"a/.git", "b/.git"}, {}, false},
      {"one folder without .git", {"my-app/src"}, {}, false},
      {"the root is a repository itself", {".git", "my-app/.git"}, {}, false},
      {"a plain file beside it", {"my-app/.git"}, {"notes.txt"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& d : c.dirs) mkdir(dir.path(), d);
    for (const auto& f : c.files) put(dir.path(), f);
    auto gaps = analyse_gaps(repo::RepoRoot(dir.path()), {});
    // The structure gap, when present, is expected ahead of the others, so looking at the first
    // entry is enough.
    const bool has_gap = !gaps.empty() && gaps[0].category == "structure";
    EXPECT_EQ(has_gap, c.gap) << c.label;
    if (has_gap) {
      EXPECT_EQ(gaps[0].description,
                "This folder contains a single repository at 'my-app/' \u2014 the import root looks one level too "
                "high. Re-import from that folder for full coverage.");
      EXPECT_EQ(gaps[0].suggested_sources, R"(["my-app"])");
    }
  }
}

TEST(AnalyseGaps, ArchitectureSuggestionsAndFoundKinds) {
  TempDir dir;
  // Names are matched without regard to case, but the suggestion uses the fixed spellings
  // README.md and docs/.
  mkdir(dir.path(), "Docs");
  put(dir.path(), "readme.MD");
  auto gaps = analyse_gaps(repo::RepoRoot(dir.path()), {});
  ASSERT_FALSE(gaps.empty());
  EXPECT_EQ(gaps[0].suggested_sources, R"(["README.md","docs/"])");

  TempDir other;
  // This src is a plain file, and its name alone earns the src/ suggestion. README.md is absent
  // from the list because it is suggested when the folder has one, or as a fallback when nothing
  // else is found, as in the empty folder.
  put(other.path(), "src");
  EXPECT_EQ(analyse_gaps(repo::RepoRoot(other.path()), {})[0].suggested_sources, R"(["src/"])");

  // Finding some document removes the general doc gap but leaves architecture and spec, which have
  // to be found in their own right.
  GapInputs found;
  found.any_doc_found = true;
  found.has_schema_item = true;
  std::vector<std::string> categories;
  for (const auto& gap : analyse_gaps(repo::RepoRoot(other.path()), found)) categories.push_back(gap.category);
  EXPECT_EQ(categories, (std::vector<std::string>{"architecture", "spec", "environment"}));
}

// ---- Directory tree ----

TEST(DirectoryTree, DrawsTheLayout) {
  TempDir dir;
  put(dir.path(), "src/lib.rs");
  put(dir.path(), "src/main.rs");
  put(dir.path(), "README.md");
  auto result = scan_ok(dir.path());
  // The empty path is a real value here, since the tree belongs to no single file; the category
  // narrows the match.
  const auto* item = find_item(result.items, "", "structure");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "Directory Structure");
  EXPECT_EQ(item->confidence, 1.0);
  // Folders come before files, so src/ precedes README.md although R sorts before s. The last
  // entry at each level gets the corner piece.
  EXPECT_EQ(item->content, R"({"tree":"├── src/\n│   ├── lib.rs\n│   └── main.rs\n└── README.md\n"})");
}

TEST(DirectoryTree, FifteenFilesShowWholeSixteenShowFive) {
  TempDir dir;
  // Fifteen is the largest count shown whole. With sixteen, five names stay and the note counts
  // the rest: 16 - 5 = 11. The folder sixteen is drawn last, so its children are indented with
  // spaces instead of a bar.
  for (int i = 0; i < 15; ++i) put(dir.path(), fmt::format("fifteen/f{:02}.txt", i));
  for (int i = 0; i < 16; ++i) put(dir.path(), fmt::format("sixteen/f{:02}.txt", i));
  const std::string tree = tree_of(scan_ok(dir.path()));
  EXPECT_NE(tree.find("\u2502   \u2514\u2500\u2500 f14.txt\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("    \u251C\u2500\u2500 f04.txt\n    \u2514\u2500\u2500 ... (11 more files)\n"),
            std::string::npos)
      << tree;
  EXPECT_EQ(tree.find("    \u251C\u2500\u2500 f05.txt"), std::string::npos) << tree;
}

TEST(DirectoryTree, OrderDepthAndHiddenNames) {
  TempDir dir;
  put(dir.path(), "Zeta");
  put(dir.path(), "alpha");
  put(dir.path(), ".env.example");
  put(dir.path(), "a/b/c/d/e.txt");
  // Here deep.txt sits at level six, while e.txt above sits at level five and is still drawn. With
  // nothing to show within the depth limit, the whole chain from p down disappears.
  put(dir.path(), "p/q/r/s/t/deep.txt");
  mkdir(dir.path(), "empty");
  // A folder whose contents are all ignored is treated like the empty one: neither is drawn.
  put(dir.path(), "only-ignored/node_modules/x.js");
  const std::string tree = tree_of(scan_ok(dir.path()));
  // Files follow the folders in byte order: the dot first, then capitals, then small letters, so
  // Zeta comes before alpha.
  EXPECT_EQ(tree,
            "\u251C\u2500\u2500 a/\n"
            "\u2502   \u2514\u2500\u2500 b/\n"
            "\u2502       \u2514\u2500\u2500 c/\n"
            "\u2502           \u2514\u2500\u2500 d/\n"
            "\u2502               \u2514\u2500\u2500 e.txt\n"
            "\u251C\u2500\u2500 .env.example\n"
            "\u251C\u2500\u2500 Zeta\n"
            "\u2514\u2500\u2500 alpha\n");
}

TEST(DirectoryTree, IgnoredNamesArtefactsAndNestedRepositoriesNeverAppear) {
  TempDir dir;
  put(dir.path(), ".gitignore", "secret-output/\n");
  put(dir.path(), "src/app.ts");
  put(dir.path(), "node_modules/react/index.js");
  put(dir.path(), "target-wasm/out.js");
  put(dir.path(), ".claude/tasks/t.md");
  // The .git folder marks lib-a as a repository of its own, so its code.c must not be drawn
  // either.
  put(dir.path(), "third_party/lib-a/.git/HEAD");
  put(dir.path(), "third_party/lib-a/code.c");
  put(dir.path(), "secret-output/x.txt");
  put(dir.path(), "tsconfig.tsbuildinfo");
  const std::string tree = tree_of(scan_ok(dir.path()));
  for (const char* hidden :
       {"node_modules", "target-wasm", ".claude", "lib-a", "third_party", "secret-output", "tsbuildinfo"}) {
    EXPECT_EQ(tree.find(hidden), std::string::npos) << hidden << "\n" << tree;
  }
  EXPECT_NE(tree.find("app.ts"), std::string::npos) << tree;
}

TEST(DirectoryTree, AHugeTreeEndsWithTheTruncationNote) {
  TempDir dir;
  for (int d = 0; d < 2000; ++d) {
    for (int f = 0; f < 10; ++f) put(dir.path(), fmt::format("d{:04}/file{}.txt", d, f), "");
  }
  const std::string tree = tree_of(scan_ok(dir.path()));
  const std::string note = "\u2026 (tree truncated \u2014 use file_mapping or glob queries for the full view)\n";
  ASSERT_TRUE(tree.ends_with(note)) << tree.substr(tree.size() - 200);
  // Removes the note so that the limit is checked against the drawn lines alone.
  const std::string body = tree.substr(0, tree.size() - note.size());
  EXPECT_TRUE(body.ends_with('\n'));
  EXPECT_GE(body.size(), 40000u);
  // Searching from size - 2 skips the final newline and finds the one before it, so adding 1 gives
  // the start of the last line. That line may cross byte 40000 but must begin before it, so the
  // overrun is less than one line.
  const auto last_line_start = body.rfind('\n', body.size() - 2) + 1;
  EXPECT_LT(last_line_start, 40000u) << "no line is begun past the limit";
}

TEST(DirectoryTree, NothingVisibleGivesNoItem) {
  TempDir dir;
  put(dir.path(), "node_modules/x.js");
  put(dir.path(), "dist/app.js");
  auto result = scan_ok(dir.path());
  // When everything is ignored the item is left out altogether instead of carrying an empty tree.
  EXPECT_FALSE(find_item(result.items, "", "structure"));
}

}  // namespace
}  // namespace quorvane::scan
