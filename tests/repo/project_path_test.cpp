#include "repo/project_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::repo::project_path {
namespace {

namespace fs = std::filesystem;

// A worktree of the project's repository, as git writes one: its `.git` file names its record
// under the main checkout's .git/worktrees/, and the record names the file back.
void plant_worktree(const fs::path& main, const fs::path& tree, const std::string& name) {
  fs::create_directories(main / ".git" / "worktrees" / name);
  fs::create_directories(tree / "src");
  std::ofstream(tree / ".git") << "gitdir: " << (main / ".git" / "worktrees" / name).string() << "\n";
  std::ofstream(main / ".git" / "worktrees" / name / "gitdir") << (tree / ".git").string() << "\n";
}

ProjectPath project(fs::path checkout) { return {Place::Project, std::move(checkout), {}}; }
ProjectPath file(fs::path checkout, std::string path) { return {Place::File, std::move(checkout), std::move(path)}; }
const ProjectPath outside{};

// Every form a hook's target or an agent's context question takes, in one project: its folder
// holding a file, a link leading out and a worktree, with a link from elsewhere leading in, a
// sibling whose name starts with the folder's, and a worktree beside it.
TEST(ProjectPathTest, EachFormOfATargetGetsOneAnswer) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "repo";
  fs::create_directories(root / "src");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "repository");
  std::ofstream(root / "src" / "a.ts") << "x";
  fs::create_directory_symlink(base / "outside", root / "escape");
  fs::create_directory_symlink(root, base / "link-to-repo");
  plant_worktree(root, root / ".claude" / "worktrees" / "inside", "inside");
  plant_worktree(root, base / "beside", "beside");
  const fs::path inside = root / ".claude" / "worktrees" / "inside";
  const fs::path beside = base / "beside";

  struct Case {
    std::string label;
    std::optional<fs::path> root;
    std::string target;
    ProjectPath expected;
  };
  const std::string nul_inside = std::string("src/a.ts") + '\0' + "/../../../outside";
  const std::vector<Case> cases = {
      // The project's folder itself, however it is written.
      {"the root", root, root.string(), project(root)},
      {"the root with a trailing slash", root, root.string() + "/", project(root)},
      {"the root through a link leading in", root, (base / "link-to-repo").string(), project(root)},
      {"dot", root, ".", project(root)},
      {"dot slash", root, "./", project(root)},
      {"empty", root, "", project(root)},
      {"a folder and its ..", root, "src/..", project(root)},
      // Relative targets: the project's own names, dots resolved, without the disk.
      {"a relative file", root, "src/a.ts", file(root, "src/a.ts")},
      {"a relative file not written yet", root, "src/new/b.ts", file(root, "src/new/b.ts")},
      {"a relative folder with a trailing slash", root, "src/", file(root, "src")},
      {"a/../b", root, "a/../b", file(root, "b")},
      {".. inside the project", root, "./src/new/../a.ts", file(root, "src/a.ts")},
      {".. leaving the project", root, "../outside/c.ts", outside},
      {".. leaving and coming back", root, "../repo/src/a.ts", outside},
      {".. leaving from below", root, "src/../../outside/c.ts", outside},
      {"a relative name through a link leading out", root, "escape/c.ts", file(root, "escape/c.ts")},
      {"a relative file of a project without a root", std::nullopt, "src/a.ts", file({}, "src/a.ts")},
      {".. leaving a project without a root", std::nullopt, "../a.ts", outside},
      // Absolute targets: real paths against the root's real path.
      {"an absolute file", root, (root / "src" / "a.ts").string(), file(root, "src/a.ts")},
      {"an absolute file not written yet", root, (root / "src" / "new" / "b.ts").string(), file(root, "src/new/b.ts")},
      {"an absolute .. inside", root, (root / "src" / ".." / "src" / "a.ts").string(), file(root, "src/a.ts")},
      {"an absolute .. leaving", root, (root / "src" / ".." / ".." / "outside" / "c.ts").string(), outside},
      {"an absolute .. below a folder not made yet", root, (root / "new" / ".." / ".." / "outside" / "c.ts").string(),
       outside},
      {"absolute outside", root, (base / "outside" / "c.ts").string(), outside},
      {"a sibling sharing the prefix", root, (base / "repository" / "c.ts").string(), outside},
      {"a link inside leading out", root, (root / "escape" / "c.ts").string(), outside},
      {"a link outside leading in", root, (base / "link-to-repo" / "src" / "a.ts").string(), file(root, "src/a.ts")},
      {"the root given through a link", base / "link-to-repo", (root / "src" / "a.ts").string(), file(root, "src/a.ts")},
      {"the file system's root", root, "/", outside},
      {"absolute without a root", std::nullopt, (root / "src" / "a.ts").string(), outside},
      {"a root that does not exist", base / "gone", (base / "gone" / "a.ts").string(), outside},
      {"a NUL byte", root, nul_inside, outside},
      {"an absolute NUL byte", root, (root / "src").string() + '\0' + "x", outside},
      // Worktrees of the project's repository: the same files, from their own roots.
      {"a worktree inside the project", root, (inside / "src" / "a.ts").string(), file(inside, "src/a.ts")},
      {"a worktree beside the project", root, (beside / "src" / "new.ts").string(), file(beside, "src/new.ts")},
      {"a worktree's root", root, beside.string(), project(beside)},
      {"a worktree's root with a trailing slash", root, beside.string() + "/", project(beside)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProjectPath got = locate(c.root, c.target);
    EXPECT_EQ(got.place, c.expected.place);
    EXPECT_EQ(got.checkout, c.expected.checkout);
    EXPECT_EQ(got.path, c.expected.path);
  }
}

// The path of a file located, or none: the project's folder and places outside are no file.
std::optional<std::string> file_path(const fs::path& root, const fs::path& target) {
  ProjectPath got = locate(root, target.string());
  if (got.place != Place::File) return std::nullopt;
  return got.path;
}

TEST(ProjectRelativePathTest, OnlyRealPathsUnderTheRealRootCount) {
  testing::TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root / "src");
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "repository");
  std::ofstream(root / "src" / "a.ts") << "x";
  fs::create_directory_symlink(dir / "outside", root / "escape");
  fs::create_directory_symlink(root, dir / "link-to-repo");
  struct Case {
    std::string label;
    fs::path root;
    fs::path target;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"an existing file", root, root / "src" / "a.ts", "src/a.ts"},
      {"a file not written yet", root, root / "src" / "new" / "b.ts", "src/new/b.ts"},
      {"through the root's link", dir / "link-to-repo", root / "src" / "a.ts", "src/a.ts"},
      {"reached through a link to the root", root, dir / "link-to-repo" / "src" / "a.ts", "src/a.ts"},
      {"a link leaving the root", root, root / "escape" / "c.ts", std::nullopt},
      {"climbing out", root, root / "src" / ".." / ".." / "outside" / "c.ts", std::nullopt},
      {"a sibling sharing the prefix", root, dir / "repository" / "c.ts", std::nullopt},
      {"the root itself", root, root, std::nullopt},
      {"a root that does not exist", dir / "gone", dir / "gone" / "a.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_path(c.root, c.target), c.expected) << c.label;
  }
}

// A worktree's files are the project's own, relative to the worktree's root, wherever the worktree
// stands; a folder that merely claims to be one, or another repository, is not.
TEST(ProjectRelativePathTest, AWorktreeOfTheRepositoryIsMatchedFromItsOwnRoot) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "repo";
  fs::create_directories(root / "src");
  plant_worktree(root, root / ".claude" / "worktrees" / "inside", "inside");
  plant_worktree(root, base / "beside", "beside");
  // Names a record of the project whose own file names another folder.
  fs::create_directories(base / "claimed" / "src");
  std::ofstream(base / "claimed" / ".git") << "gitdir: " << (root / ".git" / "worktrees" / "beside").string() << "\n";
  // A worktree of another repository.
  plant_worktree(base / "other", base / "other-tree", "tree");
  // A clone of its own inside the project.
  fs::create_directories(root / "vendor" / "lib" / ".git");
  struct Case {
    std::string label;
    fs::path target;
    std::optional<std::string> expected;
    std::optional<fs::path> checkout;
  };
  const std::vector<Case> cases = {
      {"the main checkout", root / "src" / "a.ts", "src/a.ts", root},
      {"a worktree inside the project", root / ".claude" / "worktrees" / "inside" / "src" / "a.ts", "src/a.ts",
       root / ".claude" / "worktrees" / "inside"},
      {"a worktree beside the project", base / "beside" / "src" / "auth" / "a.ts", "src/auth/a.ts", base / "beside"},
      {"a folder claiming a worktree it is not", base / "claimed" / "src" / "a.ts", std::nullopt, std::nullopt},
      {"another repository's worktree", base / "other-tree" / "src" / "a.ts", std::nullopt, std::nullopt},
      {"a repository of its own in the project", root / "vendor" / "lib" / "a.ts", "vendor/lib/a.ts", root},
      {"a worktree's root itself", base / "beside", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProjectPath got = locate(root, c.target.string());
    const bool is_file = got.place == Place::File;
    EXPECT_EQ(is_file ? std::optional<std::string>(got.path) : std::nullopt, c.expected);
    EXPECT_EQ(is_file ? std::optional<fs::path>(got.checkout) : std::nullopt, c.checkout);
  }
}

}  // namespace
}  // namespace quorvane::repo::project_path
