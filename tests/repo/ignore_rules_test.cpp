/*
 * Checks the rules that decide which paths a scan leaves out and which files it treats as agent
 * configuration, licences or nested repositories. Most tests are tables of a path and its expected
 * answer, run through one loop that prints the path on failure. The nested repository tests
 * instead build real folders in a temporary directory and let a walk collect names into an
 * IgnoreSet, the same type that the path check takes as its list of names. The last tests cover
 * gitignore text, first reduced to plain names and then parsed into ordered patterns.
 */
#include "repo/ignore_rules.h"

#include <gtest/gtest.h>

#include "scan/gitignore_rules.h"
#include "scan/scan_fixture.h"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::put;

TEST(IgnoreRules, IsIgnored) {
  // Only "lib-a" and "docs/api" are added here, so cases such as node_modules and dist can pass
  // only through the built-in names.
  const IgnoreSet names = build_ignore_set(IgnoreSet{"lib-a", "docs/api"});
  struct Case {
    const char* path;
    bool ignored;
  };
  // Names starting with "target-" match at any depth, as src/target-x shows. The .tsbuildinfo
  // ending ignores case but counts only on the last component: tsconfig.TSBuildInfo is ignored,
  // a.tsbuildinfo/b is not.
  const Case cases[] = {
      {"node_modules/react/index.js", true},
      {"packages/web/dist/app.js", true},
      {"target-wasm/out.js", true},
      {"src/target-x", true},
      {"Target/x.rs", false},
      {"src/build.rs", false},
      {"tsconfig.TSBuildInfo", true},
      {"a.tsbuildinfo/b", false},
      {"deep/lib-a/x.c", true},
      {"docs/api/x.md", false},  // a name with a "/" never equals one component
      {"src/main.rs", false},
      {".git", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored(c.path, names), c.ignored) << c.path;
}

TEST(IgnoreRules, BuildIgnoreSetHoldsDefaultsAndExtras) {
  const IgnoreSet names = build_ignore_set(IgnoreSet{"extra"});
  // The sum is exact only while "extra" is not itself a default: a set would merge the two and
  // come out one short.
  EXPECT_EQ(names.size(), DEFAULT_IGNORE_DIRS.size() + 1);
  EXPECT_TRUE(names.contains("extra"));
  EXPECT_TRUE(names.contains("_build"));
  EXPECT_TRUE(names.contains("~"));
}

TEST(IgnoreRules, IsAgentArtifact) {
  struct Case {
    const char* path;
    bool artifact;
  };
  // Backslashes count as slashes and outer blanks are dropped. The folder must stand at the root,
  // so src/.codex/x is no artifact, and .claude is split: its settings and tasks are artifacts,
  // its CLAUDE.md and skills are not.
  const Case cases[] = {
      {".codex", true},
      {".codex/config.toml", true},
      {"Docs/Superpowers/Plans/p.md", true},
      {".claude\\tasks\\t.md", true},
      {".claude/settings.json.bak", true},
      {"  .claude/settings.local.json  ", true},
      {".claude/CLAUDE.md", false},
      {".claude/skills/x.md", false},
      {"src/.codex/x", false},
      {".windsurf", true},
      {".cursor/rules/x.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_agent_artifact(c.path), c.artifact) << c.path;
}

TEST(IgnoreRules, AgentConfigurationAndLicenceFiles) {
  struct Case {
    const char* path;
    bool config;
  };
  const Case configs[] = {
      {".mcp.json", true},          {"tools/.mcp.json", true},     {".claude/CLAUDE.md", false},
      {".Claude/skills/x.md", false}, {".claude/skills/deploy/SKILL.md", false},
      {".claude/skills/run.sh", true}, {".claude/settings.json", true}, {".claude/settings.local.json", true},
      {".claude/hooks/pre.md", true}, {".cursor/rules/x.mdc", true}, {".gemini/settings.json", true},
      {".codex\\config.toml", true}, {"./.gemini/GEMINI.md", true}, {"docs/.cursor.md", false},
      {"src/.claude/x.md", false},  {"mcp.json", false},           {"AGENTS.md", false},
  };
  for (const auto& c : configs) EXPECT_EQ(is_agent_config_path(c.path), c.config) << c.path;
  // The folders a walk still enters for those documents.
  for (const char* folder : {".claude", ".Claude/skills", ".claude/skills/deploy", "./.claude/skills/a/b/"}) {
    EXPECT_TRUE(is_agent_document_folder(folder)) << folder;
  }
  // ".claude/skillset" begins with the text ".claude/skills" but is another folder, so a plain
  // prefix comparison would fail here.
  for (const char* folder : {".claude/hooks", ".claude/agents", ".codex", "src/.claude", ".claude/skillset"}) {
    EXPECT_FALSE(is_agent_document_folder(folder)) << folder;
  }
  struct Licence {
    const char* name;
    bool licence;
  };
  // The word must end the name or be followed by "." or "-": LICENSE-MIT passes, while licenses.md
  // and noticeboard.md run on with another letter.
  const Licence licences[] = {
      {"LICENSE", true},      {"license.md", true}, {"LICENCE.txt", true}, {"COPYING", true},   {"NOTICE", true},
      {"LICENSE-MIT", true},  {"licenses.md", false}, {"README.md", false}, {"noticeboard.md", false},
  };
  for (const auto& c : licences) EXPECT_EQ(is_licence_file(c.name), c.licence) << c.name;
}

class NestedRepoTest : public ::testing::Test {
 protected:
  // Each call starts with a new RepoRoot and an empty set, so two walks in one test share neither
  // listings nor names. The walk starts at depth 0 and its limit is 4.
  IgnoreSet walk(const fs::path& root) {
    RepoRoot repo(root);
    IgnoreSet names;
    walk_for_nested_repos(repo, root, names, 0, 4);
    return names;
  }
  TempDir dir;
};

TEST_F(NestedRepoTest, OnlyRepositoriesUnderVendorFoldersAreNamed) {
  mkdir(dir.path(), "vendor/lib-a/.git");
  mkdir(dir.path(), "third_party/lib-b/.git");
  mkdir(dir.path(), "packages/app/.git");
  put(dir.path(), "external/sub/.git", "gitdir: ../.git/modules/sub");  // a submodule's .git file
  // The name of a vendor folder may hold a space.
  mkdir(dir.path(), "test repos/r/.git");
  mkdir(dir.path(), ".git/modules/x/.git");  // the root's own repository data is never walked
  EXPECT_EQ(walk(dir.path()), (IgnoreSet{"lib-b", "sub", "r"}));
}

TEST_F(NestedRepoTest, DepthLimitAndRootNamedLikeAVendorFolder) {
  // With the root at 0, the folders a, b, c and deps are at 1 to 4, just within the limit. The
  // extra d in the next path moves deps to 5.
  mkdir(dir.path(), "a/b/c/deps/four/.git");    // listed at depth 4
  mkdir(dir.path(), "a/b/c/d/deps/five/.git");  // its parent is at depth 5: not listed
  mkdir(dir.path(), "deps/inner/.git");
  EXPECT_EQ(walk(dir.path()), (IgnoreSet{"four", "inner"}));
  // A scan started at a folder named like a vendor folder names every repository directly in it.
  EXPECT_EQ(walk(dir / "deps"), (IgnoreSet{"inner"}));
}

TEST_F(NestedRepoTest, LinksLoopingBackOrLeavingTheRootAreNotWalked) {
  mkdir(dir.path(), "repo/deps/inner/.git");
  // If these links were followed, each level would offer ten more ways back into the same folder,
  // and the paths would multiply by ten per level even under the depth limit.
  for (int i = 0; i < 10; ++i) fs::create_symlink(".", dir / "repo" / ("loop" + std::to_string(i)));
  fs::create_symlink("/", dir / "repo/slash");
  EXPECT_EQ(walk(dir / "repo"), (IgnoreSet{"inner"}));
}

TEST(GitignoreRules, NamesFromTheRootFile) {
  // Outer slashes and the carriage return are stripped, so "/build/" gives "build". Wildcards,
  // negations, comments, blank lines and lines of slashes alone give no name.
  EXPECT_EQ(scan::gitignore_names("/build/\nlogs/\n*.log\n!keep.txt\n# comment\ndocs/api\r\n  \n///\n"),
            (IgnoreSet{"build", "logs", "docs/api"}));
}

TEST(GitignoreRules, ListsFiles) {
  const auto rules = scan::GitignoreRules::parse(
      "terraform.tfvars\n*.secret\n!public.secret\n/anchored.json\nprivate/\nconf/*.local\n**/deep.env\ncache/**\n");
  struct Case {
    const char* path;
    bool listed;
  };
  // The later "!public.secret" takes back what "*.secret" listed. A pattern with no slash matches
  // at any depth, one with a leading slash only at the root, and a single "*" does not cross a
  // slash, so conf/sub/app.local is not listed.
  const Case cases[] = {
      {"terraform.tfvars", true},      {"infra/prod/terraform.tfvars", true},
      {"keys.secret", true},           {"public.secret", false},
      {"anchored.json", true},         {"sub/anchored.json", false},
      {"private/settings.json", true}, {"private", false},  // a folder-only pattern does not name a file
      {"conf/app.local", true},        {"conf/sub/app.local", false},
      {"a/b/deep.env", true},          {"cache/x/y.json", true},
      {"tsconfig.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.lists_file(c.path), c.listed) << c.path;
  // A file below a listed folder stays listed whatever a later pattern says.
  EXPECT_TRUE(scan::GitignoreRules::parse("secrets/\n!secrets/ok.json\n").lists_file("secrets/ok.json"));
  EXPECT_FALSE(scan::GitignoreRules::parse("").lists_file("anything"));
}

}  // namespace
}  // namespace quorvane::repo
