#include <gtest/gtest.h>

#include "scan/entry_points.h"
#include "scan/scan_fixture.h"
#include "scan/stages_extended/ci.h"
#include "scan/stages_extended/environment.h"
#include "scan/stages_extended/routes.h"
#include "scan/stages_extended/schema.h"

namespace quorvane::scan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::scan_fixture::find_item;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::paths_of;
using testing::scan_fixture::put;

using StageFn = Status (*)(const repo::RepoRoot&, const repo::IgnoreSet&, Items&);

Items run_stage(StageFn stage, const fs::path& root, const repo::IgnoreSet& extra = {}) {
  Items items;
  EXPECT_TRUE(stage(repo::RepoRoot(root), repo::build_ignore_set(extra), items));
  return items;
}

std::vector<std::string> sorted_paths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(EntryPointStage, WhereProgramsStart) {
  TempDir dir;
  struct Case {
    const char* path;
    bool entry;
  };
  const Case cases[] = {
      {"src/main.rs", true},
      {"cmd/server/main.go", true},
      {"bin/index.js", true},
      {"lib/app.py", true},
      {"crates/core/src/lib.rs", true},
      {"src/lib.ts", false},
      {"src/mod.rs", false},
      {"web/index.tsx", true},
      {"other/index.tsx", false},
      {"tools/main.py", false},
      {"pytool/main.py", true},
      {"src/Main.java", false},
      {"src/main.TS", false},
      {"src/main.java", true},
      {"src/main.kt", false},
      {"src/main.mjs", false},
      {"a/b/c/d/e/f/g/h/src/main.rs", false},
      {"a/b/c/d/e/f/g/src/main.rs", true},
      {"node_modules/src/main.rs", false},
  };
  for (const auto& c : cases) put(dir.path(), c.path);
  put(dir.path(), "web/package.json", "{}");
  put(dir.path(), "pytool/pyproject.toml");
  auto items = run_stage(stages::scan_structure, dir.path());
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.entry) expected.push_back(c.path);
  }
  EXPECT_EQ(sorted_paths(paths_of(items)), sorted_paths(expected));
  const auto* item = find_item(items, "cmd/server/main.go");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "main.go");
  EXPECT_EQ(item->content, R"({"path":"cmd/server/main.go"})");
}

TEST(SchemaStage, KnownNamesExtensionsAndRawSql) {
  TempDir dir;
  put(dir.path(), "openapi.yaml", "openapi: 3.0.0");
  put(dir.path(), "Schema.prisma", "model User {}");
  put(dir.path(), "Prisma/Schema.prisma", "model Post {}");
  put(dir.path(), "lib/prisma/schema.prisma", "model X {}");
  put(dir.path(), "app/models.py", "class A: pass");
  put(dir.path(), "api/user.proto", "message U {}");
  put(dir.path(), "web/query.GQL", "query {}");
  put(dir.path(), "db/init.sql", "create table users (id int);");
  put(dir.path(), "seed.sql", "insert into users values (1);");
  put(dir.path(), "dump.SQL", "CREATE TABLE x (id int);");
  put(dir.path(), "src/db/schema.rs", "const S: &str = \"CREATE TABLE a\";");
  put(dir.path(), "db/migration_0001.rs", "CREATE TABLE b");
  put(dir.path(), "src/models/schema.rs", "CREATE TABLE c");
  put(dir.path(), "migrations/0001_create_users.rs", "CREATE TABLE d");
  put(dir.path(), "node_modules/x/schema.graphql", "type Q {}");
  auto items = run_stage(stages_extended::schema::scan_schemas, dir.path());
  struct Expect {
    const char* path;
    const char* title;
    const char* orm;
    double confidence;
  };
  const Expect expected[] = {
      {"openapi.yaml", "OpenAPI Schema", "OpenAPI", 1.0},
      {"Schema.prisma", "Prisma Schema", "Prisma", 1.0},
      {"Prisma/Schema.prisma", "Prisma Schema", "Prisma", 1.0},
      {"app/models.py", "Django Schema \u2014 app/models.py", "Django", 0.9},
      {"api/user.proto", "Protobuf Schema \u2014 api/user.proto", "Protobuf", 0.9},
      {"web/query.GQL", "GraphQL Schema \u2014 web/query.GQL", "GraphQL", 0.9},
      {"db/init.sql", "Raw-SQL Schema \u2014 db/init.sql", "raw-sql", 0.8},
      {"src/db/schema.rs", "Raw-SQL Schema \u2014 src/db/schema.rs", "raw-sql", 0.8},
      {"db/migration_0001.rs", "Raw-SQL Schema \u2014 db/migration_0001.rs", "raw-sql", 0.8},
  };
  std::vector<std::string> expected_paths;
  for (const auto& e : expected) {
    expected_paths.push_back(e.path);
    const ScannedItem* item = nullptr;
    for (const auto& candidate : items) {
      if (candidate.source_path == e.path && candidate.title == e.title) item = &candidate;
    }
    ASSERT_TRUE(item) << e.path;
    EXPECT_EQ(json::parse(item->content)["orm"], e.orm) << e.path;
    EXPECT_EQ(item->confidence, e.confidence) << e.path;
  }
  expected_paths.push_back("openapi.yaml");  // once from the root names, once from the walk
  EXPECT_EQ(sorted_paths(paths_of(items)), sorted_paths(expected_paths));
  EXPECT_EQ(find_item(items, "db/init.sql")->content, R"({"content":"create table users (id int);","orm":"raw-sql"})");
}

TEST(EnvironmentStage, TemplatesAndTheirVariables) {
  TempDir dir;
  put(dir.path(), ".env.example", "LOG_LEVEL=debug\n\n# OLD=1\nPORT = 3000\n");
  put(dir.path(), ".env", "SECRET=real");
  put(dir.path(), ".env.example.local", "A=1");
  put(dir.path(), "apps/web/.ENV.Sample", "export NODE_ENV=production\nBARE\n=x\r\nLAST=1");
  put(dir.path(), "node_modules/x/.env.template", "A=1");
  put(dir.path(), "a/b/c/d/e/f/g/h/i/.env.example", "DEEP=1");
  put(dir.path(), "late/.env.example", std::string(4000, '#') + "\nLATE=1\n");
  auto items = run_stage(stages_extended::scan_environment, dir.path());
  ASSERT_EQ(sorted_paths(paths_of(items)),
            (std::vector<std::string>{".env.example", "apps/web/.ENV.Sample", "late/.env.example"}));
  EXPECT_EQ(items[0].source_path, ".env.example") << "a folder's templates come before its subfolders'";
  EXPECT_EQ(find_item(items, ".env.example")->title, "Environment \u2014 .env.example");
  EXPECT_EQ(
      find_item(items, ".env.example")->content,
      R"({"file":".env.example","raw":"LOG_LEVEL=debug\n\n# OLD=1\nPORT = 3000\n","variables":["LOG_LEVEL","PORT"]})");
  EXPECT_EQ(json::parse(find_item(items, "apps/web/.ENV.Sample")->content)["variables"],
            json({"export NODE_ENV", "", "LAST"}));
  EXPECT_EQ(json::parse(find_item(items, "late/.env.example")->content)["variables"], json::array())
      << "a variable past the first 4000 characters is not listed";
}

TEST(CiStage, VendorsAndPlaces) {
  TempDir dir;
  put(dir.path(), ".github/workflows/ci.yml", "on: push");
  put(dir.path(), ".github/workflows/release.YML");
  put(dir.path(), ".github/workflows/README.md");
  put(dir.path(), ".github/workflows/reusable/build.yml");
  put(dir.path(), "jenkinsfile");
  put(dir.path(), ".gitlab-ci.yaml");
  put(dir.path(), "azure-pipelines.yaml");
  put(dir.path(), ".CircleCI/config.yml");
  put(dir.path(), ".buildkite/pipeline.yaml");
  put(dir.path(), ".drone.yaml");
  put(dir.path(), ".travis.yml", "");
  auto items = run_stage(stages_extended::ci::scan_ci_workflows, dir.path());
  std::map<std::string, std::string> vendors;
  for (const auto& item : items) vendors[item.source_path] = json::parse(item.content)["vendor"];
  const std::map<std::string, std::string> expected = {
      {".github/workflows/ci.yml", "github"},
      {"jenkinsfile", "jenkins"},
      {".gitlab-ci.yaml", "gitlab"},
      {"azure-pipelines.yaml", "azure"},
      {".CircleCI/config.yml", "circleci"},
      {".buildkite/pipeline.yaml", "buildkite"},
      {".travis.yml", "travis"},
  };
  EXPECT_EQ(vendors, expected);
  const auto* workflow = find_item(items, ".github/workflows/ci.yml");
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow->title, "CI (github) \u2014 ci.yml");
  EXPECT_EQ(workflow->content, R"({"file":".github/workflows/ci.yml","preview":"on: push","vendor":"github"})");
  EXPECT_EQ(find_item(items, ".travis.yml")->content, R"({"file":".travis.yml","preview":"","vendor":"travis"})");
}

TEST(CiStage, VendorRule) {
  struct Case {
    const char* path;
    const char* vendor;
  };
  const Case cases[] = {
      {".github/workflows/x.yml", "github"}, {"Jenkinsfile", "jenkins"}, {"x.yml", "ci"}, {".drone.yml", "drone"},
      {"elsewhere/file.yml", "ci"},
  };
  for (const auto& c : cases) EXPECT_EQ(stages_extended::ci::ci_vendor(c.path), c.vendor) << c.path;
}

TEST(RouteStage, NextAndSvelteKitRoutes) {
  TempDir dir;
  put(dir.path(), "app/dashboard/settings/page.tsx");
  put(dir.path(), "app/page.tsx");
  put(dir.path(), "app/blog/[slug]/page.tsx");
  put(dir.path(), "app/(marketing)/about/page.tsx");
  put(dir.path(), "app/loading.tsx");
  put(dir.path(), "app/api/route.js");
  put(dir.path(), "app/Page.tsx");
  put(dir.path(), "app/page.mdx");
  put(dir.path(), "app/node_modules/page.tsx");
  put(dir.path(), "app/packages/ui/package.json", "{}");
  put(dir.path(), "app/packages/ui/page.tsx");
  put(dir.path(), "apps/web/package.json", "{}");
  put(dir.path(), "apps/web/src/app/page.tsx");
  put(dir.path(), "a/b/c/d/e/package.json", "{}");
  put(dir.path(), "a/b/c/d/e/app/page.tsx");
  put(dir.path(), "kit/package.json", "{}");
  put(dir.path(), "kit/src/routes/blog/[id]/+page.server.ts");
  put(dir.path(), "kit/src/routes/api/+server.ts");
  put(dir.path(), "kit/src/routes/+error.svelte");
  put(dir.path(), "kit/routes/+page.svelte");
  auto items = run_stage(stages_extended::routes::scan_framework_entry_points, dir.path());
  std::map<std::string, std::string> titles;
  for (const auto& item : items) titles[item.source_path] = item.title;
  const std::map<std::string, std::string> expected = {
      {"app/dashboard/settings/page.tsx", "page: /dashboard/settings"},
      {"app/page.tsx", "page: /"},
      {"app/blog/[slug]/page.tsx", "page: /blog/[slug]"},
      {"app/(marketing)/about/page.tsx", "page: /(marketing)/about"},
      {"app/loading.tsx", "boundary: /"},
      {"app/api/route.js", "api: /api"},
      {"apps/web/src/app/page.tsx", "page: /"},
      {"kit/src/routes/blog/[id]/+page.server.ts", "page: /blog/[id]"},
      {"kit/src/routes/api/+server.ts", "api: /api"},
  };
  EXPECT_EQ(titles, expected);
  EXPECT_EQ(find_item(items, "kit/src/routes/api/+server.ts")->content,
            R"({"file":"kit/src/routes/api/+server.ts","framework":"sveltekit","kind":"api","route":"/api"})");
}

TEST(RouteStage, DepthBelowTheRouteRoot) {
  TempDir dir;
  put(dir.path(), "pages/1/2/3/4/5/6/7/8/9/10/page.js");
  put(dir.path(), "pages/1/2/3/4/5/6/7/8/9/10/11/page.js");
  auto items = run_stage(stages_extended::routes::scan_framework_entry_points, dir.path());
  EXPECT_EQ(paths_of(items), std::vector<std::string>{"pages/1/2/3/4/5/6/7/8/9/10/page.js"});
}

}  // namespace
}  // namespace quorvane::scan
