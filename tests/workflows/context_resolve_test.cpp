#include "workflows/context_resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::workflows::context_resolve {
namespace {

namespace fs = std::filesystem;
using Kind = ResolveTarget::Kind;

// A scope is a scope name unless it is a path: "file:" ahead of it, or a "/" in it. A path is
// then the project's folder, one of its files or outside, by the one answer the hooks use too.
TEST(ResolveTargetTest, ScopeNamesAndPathsEachGetTheirAnswer) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "repo";
  fs::create_directories(root / "src");
  struct Case {
    std::string scope;
    std::optional<fs::path> root;
    ResolveTarget expected;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"auth-login", root, {Kind::ScopeName, "auth-login"}, false},
      {"", root, {Kind::ScopeName, ""}, false},
      {"file:", root, {Kind::Project, ""}, false},
      {"file:.", root, {Kind::Project, ""}, false},
      {"file:src/a.ts", root, {Kind::File, "src/a.ts"}, false},
      {"src/a.ts", std::nullopt, {Kind::File, "src/a.ts"}, false},
      {"file:./src/b/../a.ts", root, {Kind::File, "src/a.ts"}, false},
      {"file:../a.ts", root, {Kind::Outside, ""}, false},
      {"file:" + root.string(), root, {Kind::Project, ""}, true},
      {(root / "src" / "a.ts").string(), root, {Kind::File, "src/a.ts"}, true},
      {(root / "src" / "a.ts").string(), std::nullopt, {Kind::Outside, ""}, true},
      {"file:/elsewhere/a.ts", root, {Kind::Outside, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(resolve_target(c.scope, c.root), c.expected);
    EXPECT_EQ(needs_root(c.scope), c.needs_root);
  }
}

}  // namespace
}  // namespace quorvane::workflows::context_resolve
