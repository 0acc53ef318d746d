/*
 * Checks which file paths reach the edge signals, first in the repository walk and then in the
 * context built from a project's mappings. The walk test compares whole sets of relative paths, so
 * an extra path fails it as surely as a lost one. The context test takes one project through three
 * states in a fixed order: no repository connection, a connection to an existing directory, and
 * that same connection after the directory is gone.
 */
#include "context_engine/edges/signal_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "repo/file_walk.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/project_import.h"

namespace quorvane::context_engine::edges {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The set drops the order of the walk, and a path listed twice would go unnoticed.
std::set<std::string> walked(const fs::path& root) {
  auto list = repo::file_walk::walk_repo_files(root.string());
  return {list.begin(), list.end()};
}

TEST(EdgeFileWalkTest, SharesTheRepositoryWalkRules) {
  testing::TempDir outside;
  write_file(outside / "secret.txt");
  testing::TempDir dir;
  const fs::path root = dir / "repo";
  write_file(root / "src/a.rs");
  write_file(root / "src/node_modules/dep/index.js");
  write_file(root / ".claude/tasks/t.md");
  write_file(root / ".claude/CLAUDE.md");
  write_file(root / "pkg.tsbuildinfo");
  write_file(root / "third_party/vendored/.git/HEAD");
  write_file(root / "third_party/vendored/lib.c");
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(outside.path(), root / "escape");
  // Points at its own parent, so a walk that followed it would descend into the same folder again
  // and again.
  fs::create_directory_symlink(root / "src", root / "src/loop");
  fs::create_symlink(root / "src/a.rs", root / "alias.rs");
  fs::create_symlink(root / "missing", root / "dangling");
  std::string deep = "d";
  for (int i = 1; i < 16; ++i) deep += "/d";
  write_file(root / deep / "kept.txt");           // 17 components
  write_file(root / deep / "d" / "dropped.txt");  // 18 components
  // The link to a file inside the root is listed under its own name, alias.rs; the links leading
  // out, the dangling one and the linked directories add nothing.
  EXPECT_EQ(walked(root), (std::set<std::string>{"src/a.rs", ".claude/CLAUDE.md", "alias.rs", deep + "/kept.txt"}));
  EXPECT_TRUE(walked(dir / "no-such-root").empty());
}

class EdgeSignalContextTest : public testing::GraphTest {
 protected:
  // A failed assertion returns from this helper alone; the calling test runs on.
  void map(const std::string& node_id, const std::string& pattern) {
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", pattern, node_id));
  }
};

TEST_F(EdgeSignalContextTest, NodeFilesFollowTheRepositoryConnection) {
  const auto a = node("A");
  const auto b = node("B");
  const auto idle = node("Idle");
  node("Unmapped");
  ASSERT_TRUE(conn.exec("UPDATE context_node SET active = 0 WHERE name = 'Idle'"));
  map(a.id, "src/**");
  map(a.id, "docs/*.md");
  map(b.id, "nothing/**");
  map(idle.id, "docs/*.md");

  // Without a repository the patterns stand in for files.
  auto plain = signal_context::build_signal_context(conn, "p1");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->nodes.size(), 3u);
  EXPECT_EQ(plain->node_files.at(a.id), (std::unordered_set<std::string>{"src/**", "docs/*.md"}));
  EXPECT_EQ(plain->mappings_by_node.at(a.id).size(), 2u);
  // The entries are those of A, B and Idle: Unmapped has no mapping and therefore no entry, though
  // it is among the nodes.
  EXPECT_EQ(plain->node_files.size(), 3u);

  write_file(dir / "repo/src/x/y.rs");
  write_file(dir / "repo/docs/readme.md");
  write_file(dir / "repo/docs/deep/other.md");
  ASSERT_TRUE(db::project_import::create_repo_connection(conn, "p1", (dir / "repo").string()));
  auto walked_context = signal_context::build_signal_context(conn, "p1");
  ASSERT_TRUE(walked_context) << walked_context.error();
  EXPECT_EQ(walked_context->node_files.at(a.id), (std::unordered_set<std::string>{"src/x/y.rs", "docs/readme.md"}));
  // at() throws on a missing key, so B must keep an entry although its pattern matches nothing.
  EXPECT_TRUE(walked_context->node_files.at(b.id).empty());
  // An inactive node's mappings and files are kept; it is not among the nodes.
  EXPECT_EQ(walked_context->node_files.at(idle.id), (std::unordered_set<std::string>{"docs/readme.md"}));
  EXPECT_TRUE(std::none_of(walked_context->nodes.begin(), walked_context->nodes.end(),
                           [&](const auto& n) { return n.id == idle.id; }));

  // The connection outlives the directory, so the patterns must not stand in for files again: the
  // file entries go while the mappings of three nodes stay.
  fs::remove_all(dir / "repo");
  auto gone = signal_context::build_signal_context(conn, "p1");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->node_files.empty());
  EXPECT_EQ(gone->mappings_by_node.size(), 3u);
}

}  // namespace
}  // namespace quorvane::context_engine::edges
