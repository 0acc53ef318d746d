#include "context_engine/topology/import_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::context_engine::topology::import_target {
namespace {

struct Case {
  const char* importer;
  const char* text;
  std::optional<std::string> target;  // none: the import names no file of the repository
};

std::vector<extractor::FileInput> inputs_of(const std::vector<std::string>& paths) {
  std::vector<extractor::FileInput> inputs;
  for (const auto& path : paths) inputs.push_back({path, ""});
  return inputs;
}

TEST(ImportTargetTest, JoinPathAppliesDotsAndStaysInsideTheRoot) {
  EXPECT_EQ(join_path("src/sub", "../a/./b"), "src/a/b");
  EXPECT_EQ(join_path("", "./x"), "x");
  EXPECT_EQ(join_path("src", ".."), "");
  EXPECT_EQ(join_path("src", "../../etc/passwd"), std::nullopt);
  EXPECT_EQ(parent_of("a/b/c.ts"), "a/b");
  EXPECT_EQ(parent_of("c.ts"), "");
}

TEST(ImportTargetTest, TypeScriptSpecifiersProbeExtensionsAndIndexFiles) {
  const std::vector<std::string> paths = {"src/a.ts",          "src/queryClient.ts", "src/sub/b.ts",
                                          "src/sub/queryClient.ts", "src/lib/index.tsx", "src/esm.ts",
                                          "src/plain.js",      "src/types.d.ts",     "index.js",
                                          "src/both.ts",       "src/both.js",        "src/dir.ts",
                                          "src/dir/index.ts"};
  const auto inputs = inputs_of(paths);
  const RepoFiles files(inputs);
  const std::vector<Case> cases = {
      {"src/a.ts", "./queryClient", "src/queryClient.ts"},
      {"src/sub/b.ts", "./queryClient", "src/sub/queryClient.ts"},  // same text, the other file
      {"src/sub/b.ts", "../queryClient", "src/queryClient.ts"},
      {"src/a.ts", "./lib", "src/lib/index.tsx"},
      {"src/a.ts", "./lib/", "src/lib/index.tsx"},
      {"src/a.ts", "./esm.js", "src/esm.ts"},  // compiled name of a TypeScript source
      {"src/a.ts", "./plain.js", "src/plain.js"},
      {"src/a.ts", "./plain", "src/plain.js"},
      {"src/a.ts", "./types", "src/types.d.ts"},
      {"src/a.ts", "./both", "src/both.ts"},  // .ts is probed before .js
      {"src/a.ts", "./dir", "src/dir.ts"},    // a file before the folder's index
      {"src/a.ts", "../", "index.js"},
      {"src/a.ts", "./missing", std::nullopt},
      {"src/a.ts", "./styles.css", std::nullopt},
      {"src/a.ts", "./a", std::nullopt},  // the file itself
      {"src/a.ts", "../../outside", std::nullopt},
      {"src/a.ts", "@/queryClient", std::nullopt},  // an alias of a build tool, not of the language
      {"src/a.ts", "react", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_ts(files, c.importer, c.text), c.target) << c.importer << " imports " << c.text;
  }
}

TEST(ImportTargetTest, PythonRelativeModulesClimbOneFolderPerDot) {
  const std::vector<std::string> paths = {"shop/__init__.py",        "shop/views.py",         "shop/models.py",
                                          "shop/api/__init__.py",    "shop/api/routes.py",    "utils/helpers.py",
                                          "shop/api/schema.pyi",     "shop/both/__init__.py", "shop/both.py",
                                          "main.py"};
  const auto inputs = inputs_of(paths);
  const RepoFiles files(inputs);
  const std::vector<Case> cases = {
      {"shop/views.py", ".models", "shop/models.py"},
      {"shop/views.py", ".", "shop/__init__.py"},
      {"shop/views.py", ".api", "shop/api/__init__.py"},
      {"shop/views.py", ".api.routes", "shop/api/routes.py"},
      {"shop/api/routes.py", "..models", "shop/models.py"},
      {"shop/api/routes.py", "...utils.helpers", "utils/helpers.py"},
      {"shop/api/routes.py", ".schema", "shop/api/schema.pyi"},
      {"shop/views.py", ".both", "shop/both/__init__.py"},  // a package before a module of that name
      {"shop/views.py", ".missing", std::nullopt},
      {"shop/__init__.py", ".", std::nullopt},  // the package's own file
      {"main.py", "..up", std::nullopt},        // above the repository
      {"shop/views.py", "shop.models", std::nullopt},  // absolute: not a relative rule
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_python(files, c.importer, c.text), c.target) << c.importer << " imports " << c.text;
  }
}

TEST(ImportTargetTest, RustPathsFollowModuleFiles) {
  const std::vector<std::string> paths = {"src/main.rs",      "src/lib.rs",          "src/db/mod.rs", "src/db/user.rs",
                                          "src/api.rs",       "src/api/routes.rs",   "src/config.rs",
                                          "tools/x/src/lib.rs", "tools/x/src/a.rs",  "tests/it.rs"};
  const auto inputs = inputs_of(paths);
  const RepoFiles files(inputs);
  const std::vector<Case> cases = {
      {"src/api.rs", "crate::db::user::User", "src/db/user.rs"},
      {"src/api.rs", "crate::db::Pool", "src/db/mod.rs"},
      {"src/api.rs", "crate::db::user as u", "src/db/user.rs"},
      {"src/api.rs", "crate::db::self", "src/db/mod.rs"},
      {"src/api.rs", "crate::Thing", "src/lib.rs"},          // an item of the crate root
      {"src/main.rs", "crate::Thing", std::nullopt},         // main.rs's crate root is itself
      {"src/main.rs", "crate::config::Settings", "src/config.rs"},
      {"src/api/routes.rs", "super::handlers", "src/api.rs"},  // api.rs is routes' parent module
      {"src/api/routes.rs", "super::super::config", "src/config.rs"},
      {"src/db/user.rs", "super::Pool", "src/db/mod.rs"},
      {"src/db/mod.rs", "super::config::X", "src/config.rs"},
      {"src/db/user.rs", "super::super::super::x", std::nullopt},  // above the crate root
      {"tools/x/src/a.rs", "crate::Thing", "tools/x/src/lib.rs"},  // the nearest crate
      {"tests/it.rs", "crate::db", std::nullopt},                  // no crate root above it
      {"src/db/user.rs", "crate::db::user::User", std::nullopt},   // the file itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_rust(files, c.importer, c.text), c.target) << c.importer << " uses " << c.text;
  }
}

TEST(ImportTargetTest, GoImportsNameTheirPackageFolder) {
  const GoModules modules = {{"demo/app", ""}, {"demo/app/tools", "tools"}, {"example.com/lib", "third/lib"}};
  const std::unordered_set<std::string> folders = {"", "db", "internal/store", "tools/gen", "third/lib/x"};
  const std::vector<Case> cases = {
      {"main.go", "demo/app/db", "db"},
      {"main.go", "demo/app/internal/store", "internal/store"},
      {"main.go", "demo/app", ""},
      {"main.go", "demo/app/tools/gen", "tools/gen"},  // the longer module path wins
      {"main.go", "example.com/lib/x", "third/lib/x"},
      {"main.go", "demo/app/missing", std::nullopt},
      {"main.go", "demo/application", std::nullopt},
      {"main.go", "demo/app/../../etc", std::nullopt},
      {"main.go", "fmt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_go(modules, folders, c.text), c.target) << c.text;
}

}  // namespace
}  // namespace quorvane::context_engine::topology::import_target
