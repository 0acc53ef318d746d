#include "repo/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/file_walk.h"
#include "scan/scan_fixture.h"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::scan_fixture::put;

struct Walked {
  std::vector<std::string> files;
  std::vector<std::string> escapes;
  int restarts = 0;
};

Walked walk(const fs::path& root, std::size_t max_depth = repo::file_walk::kMaxWalkDepth) {
  const RepoRoot repo(fs::canonical(root));
  Walked walked;
  TreeWalkVisitor visitor;
  visitor.on_file = [&](const WalkedFile& file) { walked.files.emplace_back(file.relative); };
  visitor.on_escape = [&](std::string_view relative) { walked.escapes.emplace_back(relative); };
  visitor.on_restart = [&] {
    ++walked.restarts;
    walked.files.clear();
    walked.escapes.clear();
  };
  walk_tree(repo, max_depth, visitor);
  return walked;
}

// The names of a folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// A tree with every kind of entry the shared walking rules decide about.
void make_tricky_tree(const fs::path& repo, const fs::path& outside) {
  put(repo, ".git/HEAD");                         // the root's own repository
  put(repo, ".git/hooks/pre.rs");
  put(repo, "src/a.rs");
  put(repo, "src/inner/b.ts");
  put(repo, "go.mod");
  put(repo, "node_modules/pkg/index.js");        // a default-ignored folder
  put(repo, "pkg/target-x/a.rs");                 // "target-" folders
  put(repo, "app.tsbuildinfo");                   // build info files
  put(repo, ".claude/tasks/t.ts");                // an agent artefact
  put(repo, ".claude/CLAUDE.md");                 // not one
  put(repo, "third_party/vend/.git/HEAD");        // a repository nested in a vendor folder:
  put(repo, "third_party/vend/v.rs");             // its name is ignored everywhere
  put(repo, "src/vend/also_ignored.rs");
  put(repo, "sub/.git", "gitdir: elsewhere");     // a nested repository outside vendor folders
  put(repo, "sub/s.py");                          // is walked
  put(repo, "a/b/c/d/deps/e/.git/HEAD");          // deeper than the nested search looks,
  put(repo, "a/b/c/d/deps/e/deep.go");            // so walked
  put(repo, "back\\slash.rs");                    // a backslash reads as a separator
  put(repo, std::string("bad\xff/name.rs"));     // names that are not UTF-8 are left out
  put(repo, std::string("n\xfe.rs"));
  std::string deep;
  for (int i = 0; i < 17; ++i) {
    deep += "d" + std::to_string(i) + "/";
    put(repo, deep + "at" + std::to_string(i + 1) + ".rs");
  }
  put(outside, "secret.rs");
  put(outside, "folder/in.rs");
  fs::create_directory_symlink(".", repo / "self");
  fs::create_directory_symlink("..", repo / "src/inner/up");
  fs::create_directory_symlink("inner", repo / "src/linked");  // a folder link inside the root
  fs::create_symlink("a.rs", repo / "src/alias.rs");            // a file link inside the root
  fs::create_symlink(outside / "secret.rs", repo / "leak.rs");
  fs::create_directory_symlink(outside / "folder", repo / "out");
  fs::create_symlink(repo / "missing.rs", repo / "dangling.rs");
  ASSERT_EQ(::mkfifo((repo / "pipe.rs").c_str(), 0600), 0);
}

// The walk decides file by file as listing nested repositories first and then walking does.
TEST(TreeWalk, ReportsWhatTheTwoStageWalkLists) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  make_tricky_tree(repo, dir / "outside");

  Walked walked = walk(repo);
  EXPECT_EQ(walked.files, repo::file_walk::walk_repo_files(repo.string()));
  std::vector<std::string> sorted = walked.files;
  std::sort(sorted.begin(), sorted.end());
  for (const char* expected : {"src/a.rs", "src/inner/b.ts", "src/linked/b.ts", "src/alias.rs", "sub/s.py",
                               "a/b/c/d/deps/e/deep.go", "back/slash.rs", ".claude/CLAUDE.md", "go.mod",
                               "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/at16.rs"}) {
    EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), expected)) << expected;
  }
  for (const std::string& file : sorted) {
    EXPECT_EQ(file.find("vend"), std::string::npos) << file;
    EXPECT_EQ(file.find("node_modules"), std::string::npos) << file;
    EXPECT_EQ(file.find(".git/"), std::string::npos) << file;
    EXPECT_EQ(file.find("secret"), std::string::npos) << file;
    EXPECT_EQ(file.find("at17"), std::string::npos) << file;
    EXPECT_EQ(file.find("self/"), std::string::npos) << file;
    EXPECT_EQ(file.find("up/"), std::string::npos) << file;
    EXPECT_NE(file, "pipe.rs");
  }
  std::sort(walked.escapes.begin(), walked.escapes.end());
  EXPECT_EQ(walked.escapes, (std::vector<std::string>{"leak.rs", "out"}));
}

// A nested repository found after a path it names was reported: the walk starts over once, and
// what it reports in the end is what the two-stage walk lists. Found before anything it names,
// one walk is enough.
TEST(TreeWalk, StartsOverOnlyWhenANestedRepositoryIsFoundLate) {
  struct Case {
    bool found_late;
    int restarts;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    fs::create_directories(repo / "one");
    fs::create_directories(repo / "two");
    const auto order = listing_order(repo);
    ASSERT_EQ(order.size(), 2u);
    // One folder carries a repository in a vendor folder, the other a folder of the same name.
    const std::string& carrier = c.found_late ? order[1] : order[0];
    const std::string& other = c.found_late ? order[0] : order[1];
    put(repo, carrier + "/deps/lib/.git/HEAD");
    put(repo, carrier + "/deps/lib/y.rs");
    put(repo, other + "/lib/x.rs");
    put(repo, other + "/keep.rs");
    ASSERT_EQ(listing_order(repo), order);

    const Walked walked = walk(repo);
    EXPECT_EQ(walked.restarts, c.restarts) << c.found_late;
    EXPECT_EQ(walked.files, (std::vector<std::string>{other + "/keep.rs"})) << c.found_late;
    EXPECT_EQ(walked.files, repo::file_walk::walk_repo_files(repo.string())) << c.found_late;
  }
}

TEST(TreeWalk, ReadsAFileWholeOnlyWithinTheBound) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  struct Case {
    const char* name;
    std::string content;
    bool complete;
  };
  const Case cases[] = {
      {"empty.rs", "", true},
      {"small.rs", "fn a() {}\n", true},
      {"bound.rs", std::string(64, 'x'), true},
      {"over.rs", std::string(65, 'x'), false},
  };
  for (const auto& c : cases) put(repo, c.name, c.content);
  fs::create_symlink("small.rs", repo / "linked.rs");
  fs::create_symlink("over.rs", repo / "linked_over.rs");

  const RepoRoot root(fs::canonical(repo));
  std::map<std::string, std::optional<RepoRoot::Bytes>> read;
  TreeWalkVisitor visitor;
  visitor.on_file = [&](const WalkedFile& file) {
    read[std::string(file.relative)] = read_walked_file(root, file, 64);
  };
  walk_tree(root, 16, visitor);
  ASSERT_EQ(read.size(), 6u);
  for (const auto& c : cases) {
    ASSERT_TRUE(read[c.name]) << c.name;
    EXPECT_EQ(read[c.name]->complete, c.complete) << c.name;
    EXPECT_EQ(read[c.name]->data, c.complete ? c.content : "") << c.name;
  }
  ASSERT_TRUE(read["linked.rs"]);
  EXPECT_EQ(read["linked.rs"]->data, "fn a() {}\n");
  ASSERT_TRUE(read["linked_over.rs"]);
  EXPECT_FALSE(read["linked_over.rs"]->complete);
}

// A file replaced by a link after its folder was listed is refused, not followed.
TEST(TreeWalk, AFileReplacedByALinkIsNotRead) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  put(repo, "a.rs", "inside");
  put(dir / "outside", "secret.rs", "secret");
  const RepoRoot root(fs::canonical(repo));
  std::vector<std::optional<RepoRoot::Bytes>> read;
  TreeWalkVisitor visitor;
  visitor.on_file = [&](const WalkedFile& file) {
    fs::remove(repo / "a.rs");
    fs::create_symlink(dir / "outside/secret.rs", repo / "a.rs");
    read.push_back(read_walked_file(root, file, 1024));
  };
  walk_tree(root, 16, visitor);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0]);
}

// A folder replaced by a link leaving the root after its parent was listed is not entered.
TEST(TreeWalk, AFolderReplacedByALinkIsNotEntered) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "one");
  fs::create_directories(repo / "two");
  const auto order = listing_order(repo);
  ASSERT_EQ(order.size(), 2u);
  put(repo, order[0] + "/first.rs");
  put(repo, order[1] + "/second.rs");
  put(dir / "outside", "secret.rs");
  const RepoRoot root(fs::canonical(repo));
  std::vector<std::string> files;
  TreeWalkVisitor visitor;
  visitor.on_file = [&](const WalkedFile& file) {
    files.emplace_back(file.relative);
    if (file.name != "first.rs") return;
    fs::remove_all(repo / order[1]);
    fs::create_directory_symlink(dir / "outside", repo / order[1]);
  };
  walk_tree(root, 16, visitor);
  EXPECT_EQ(files, (std::vector<std::string>{order[0] + "/first.rs"}));
}

}  // namespace
}  // namespace quorvane::repo
