/*
 * Pins down how the manifest stage turns package and build files into tech-stack items, and how
 * dependency names are sorted into buckets and a framework profile. Stage tests write a small
 * project tree into a temporary folder, run the scan through one helper and compare the items'
 * paths, titles and JSON content. The classification tests call the functions directly with JSON
 * values, and need folders on disk only where the profile looks at the project's layout.
 */
#include "scan/manifests.h"

#include <gtest/gtest.h>

#include "scan/classify.h"
#include "scan/scan_fixture.h"

namespace quorvane::scan::stages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::scan_fixture::find_item;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::paths_of;
using testing::scan_fixture::put;

// Names in extra join the ignore set for this run. A failed scan is reported but does not stop the
// caller, which gets the items gathered so far.
Items manifests_of(const fs::path& root, const repo::IgnoreSet& extra = {}) {
  Items items;
  EXPECT_TRUE(scan_manifests(repo::RepoRoot(root), repo::build_ignore_set(extra), items));
  return items;
}

TEST(ManifestStage, PackageJsonIsClassified) {
  TempDir dir;
  // react stands in both dependency lists and must be classified once; lodash fits no bucket and
  // shows up only in the raw list. The vite in the dev script is no dependency, so the profile
  // gets no framework name.
  put(dir.path(), "web/package.json",
      R"({"name":"web","dependencies":{"react":"^18","@radix-ui/react-dialog":"1","lodash":"4"},
          "devDependencies":{"typescript":"5","react":"18"},"scripts":{"dev":"vite"}})");
  put(dir.path(), "web/yarn.lock");
  auto items = manifests_of(dir.path());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].category, "tech_stack");
  EXPECT_EQ(items[0].source_path, "web/package.json");
  EXPECT_EQ(items[0].title, "Node.js \u2014 web");
  EXPECT_EQ(items[0].confidence, 1.0);
  // Compared as text, so the alphabetical key order of nlohmann::json is part of the expectation.
  EXPECT_EQ(
      items[0].content,
      R"({"classified":{"language":["typescript"],"ui_components":["@radix-ui/react-dialog"],"ui_library":["react"]},)"
      R"("dependencies":{"@radix-ui/react-dialog":"1","lodash":"4","react":"^18"},)"
      R"("devDependencies":{"react":"18","typescript":"5"},"framework_profile":{"ui_library":"react"},)"
      R"("lockfile":"yarn.lock","name":"web","scripts":{"dev":"vite"}})");
}

TEST(ManifestStage, OddPackageDocuments) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> content;  // none: no item
  };
  // Valid JSON of an odd shape still gives an item: an array reads like an object without members,
  // and null dependencies are passed on as null. Text that cannot be parsed gives none. The 300
  // nested arrays are well formed, so only their depth can rule them out.
  const Case cases[] = {
      {"no name", R"({"version":"1"})",
       R"({"classified":{},"dependencies":{},"devDependencies":{},"framework_profile":null,"lockfile":null,"name":"","scripts":{}})"},
      {"an array", "[1,2]",
       R"({"classified":{},"dependencies":{},"devDependencies":{},"framework_profile":null,"lockfile":null,"name":"","scripts":{}})"},
      {"null dependencies", R"({"name":"n","dependencies":null})",
       R"({"classified":{},"dependencies":null,"devDependencies":{},"framework_profile":null,"lockfile":null,"name":"n","scripts":{}})"},
      {"malformed", R"({"name": )", std::nullopt},
      {"not UTF-8", "{\"name\":\"\xFF\"}", std::nullopt},
      {"nested too deep", std::string(300, '[') + std::string(300, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no package.json is left over from the one before.
    TempDir dir;
    put(dir.path(), "package.json", c.text);
    put(dir.path(), "Cargo.toml");
    auto items = manifests_of(dir.path());
    const auto* package = find_item(items, "package.json");
    ASSERT_EQ(package != nullptr, c.content.has_value()) << c.label;
    if (package) {
      EXPECT_EQ(package->content, *c.content) << c.label;
      // The title repeats the name in the content, so a nameless package ends in the dash and a
      // space.
      EXPECT_EQ(package->title, "Node.js \u2014 " + json::parse(*c.content)["name"].get<std::string>()) << c.label;
    }
    EXPECT_TRUE(find_item(items, "Cargo.toml")) << c.label << ": the manifest beside it still counts";
  }
}

TEST(ManifestStage, LanguageManifestsAndLockfiles) {
  TempDir dir;
  // Manifest and lockfile names match in any case and are reported as spelled on disk.
  put(dir.path(), "CARGO.TOML");
  put(dir.path(), "cargo.lock");
  put(dir.path(), "py/pyproject.toml");
  put(dir.path(), "py/requirements.txt");
  put(dir.path(), "py/poetry.lock");
  put(dir.path(), "pipenv/Pipfile");
  put(dir.path(), "pipenv/Pipfile.lock");
  put(dir.path(), "node/package.json", "{}");
  mkdir(dir.path(), "node/yarn.lock");
  put(dir.path(), "node/pnpm-lock.yaml");
  put(dir.path(), "cpp/meson.build");
  auto items = manifests_of(dir.path());
  struct Expect {
    const char* path;
    const char* title;
    const char* content;
  };
  // A lockfile belongs to a particular manifest, not to its folder: poetry.lock is given for
  // pyproject.toml, while requirements.txt beside it has null.
  const Expect expected[] = {
      {"CARGO.TOML", "Rust project", R"({"language":"Rust","lockfile":"cargo.lock"})"},
      {"py/pyproject.toml", "Python project", R"({"language":"Python","lockfile":"poetry.lock"})"},
      {"py/requirements.txt", "Python project", R"({"language":"Python","lockfile":null})"},
      {"pipenv/Pipfile", "Python project", R"({"language":"Python","lockfile":null})"},
      {"cpp/meson.build", "C/C++ project", R"({"language":"C/C++","lockfile":null})"},
  };
  for (const auto& e : expected) {
    const auto* item = find_item(items, e.path);
    ASSERT_TRUE(item) << e.path;
    EXPECT_EQ(item->title, e.title) << e.path;
    EXPECT_EQ(item->content, e.content) << e.path;
  }
  const auto* node = find_item(items, "node/package.json");
  ASSERT_TRUE(node);
  EXPECT_EQ(json::parse(node->content)["lockfile"], "pnpm-lock.yaml") << "a yarn.lock folder is passed over";
}

TEST(ManifestStage, WalkOrderDepthAndIgnoredFolders) {
  TempDir dir;
  put(dir.path(), "a/b/c/d/e/f/g/h/go.mod");    // eight levels below the root
  put(dir.path(), "a/b/c/d/e/f/g/h/i/go.mod");  // nine
  put(dir.path(), "node_modules/x/package.json", "{}");
  put(dir.path(), ".claude/agents/Gemfile");
  put(dir.path(), "skipme/Gemfile");
  put(dir.path(), "go.mod");
  // Only a file counts as a manifest; a folder with the right name does not.
  mkdir(dir.path(), "dir-named/Cargo.toml");
  auto items = manifests_of(dir.path(), repo::IgnoreSet{"skipme"});
  // Left unsorted on purpose of the check: go.mod comes before a/b/c/d/e/f/g/h/go.mod, though it
  // sorts after it, because a folder's own files precede those of its subfolders.
  EXPECT_EQ(paths_of(items), (std::vector<std::string>{"go.mod", "a/b/c/d/e/f/g/h/go.mod"}));
}

TEST(DependencyClassification, Buckets) {
  // Matching is case-sensitive, so React and @Clerk/nextjs land nowhere. A scope counts by its
  // prefix including the slash: @trpc/ alone is enough, @clerk without one is not.
  const json deps = {{"react", "18"},     {"@radix-ui/react-dialog", "1"}, {"lodash", "4"},
                     {"React", "1"},      {"@Clerk/nextjs", "1"},          {"@trpc/", "1"},
                     {"@clerk", "1"},     {"@sentry/node", "7"},           {"@remix-run/react", "2"},
                     {"drizzle-orm", "0"}};
  const json dev = {{"typescript", "5"}, {"react", "18"}, {"vitest", "1"}};
  EXPECT_EQ(classify::classify_all_deps(deps, dev),
            json::parse(R"({"api":["@trpc/"],"database":["drizzle-orm"],"framework":["@remix-run/react"],
                            "language":["typescript"],"monitoring":["@sentry/node"],
                            "testing":["vitest"],"ui_components":["@radix-ui/react-dialog"],"ui_library":["react"]})"));
  // Anything that is not an object counts as having no dependencies.
  EXPECT_EQ(classify::classify_all_deps(nullptr, "a string"), json::object());
  EXPECT_EQ(classify::classify_all_deps(json::object(), json::object()).dump(), "{}");
}

TEST(DependencyClassification, FrameworkProfile) {
  TempDir dir;
  // These folders decide the Next.js variant: app wins when both exist, pages alone gives
  // pages-router, and with neither the variant key is left out.
  mkdir(dir.path(), "both/app");
  mkdir(dir.path(), "both/pages");
  mkdir(dir.path(), "pages-only/pages");
  mkdir(dir.path(), "plain");
  repo::RepoRoot repo(dir.path());
  struct Case {
    json deps;
    const char* folder;
    const char* profile;
  };
  // next takes precedence over vite when both are present. Only the presence of a name matters, so
  // @remix-run/node with a null version still gives remix. @remix-run/react gives no profile,
  // although the buckets above file it under framework.
  const Case cases[] = {
      {{{"vite", "5"}}, "plain", R"({"name":"vite"})"},
      {{{"next", "14"}, {"vite", "5"}, {"react", "18"}}, "plain", R"({"name":"next","ui_library":"react"})"},
      {{{"next", "14"}, {"react", "18"}}, "both", R"({"name":"next","ui_library":"react","variant":"app-router"})"},
      {{{"next", "14"}}, "pages-only", R"({"name":"next","variant":"pages-router"})"},
      {{{"svelte", "4"}}, "plain", R"({"ui_library":"svelte"})"},
      {{{"@sveltejs/kit", "2"}, {"svelte", "4"}}, "plain", R"({"name":"sveltekit","ui_library":"svelte"})"},
      {{{"solid-js", "1"}}, "plain", R"({"ui_library":"solid"})"},
      {{{"@remix-run/react", "2"}}, "plain", "null"},
      {{{"@remix-run/node", nullptr}}, "plain", R"({"name":"remix"})"},
      {{{"lodash", "4"}}, "plain", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify::detect_framework_profile(c.deps, json::object(), repo, dir / c.folder).dump(), c.profile)
        << c.deps.dump();
  }
  // A name in the development dependencies counts as well.
  EXPECT_EQ(classify::detect_framework_profile(nullptr, {{"express", "4"}}, repo, dir / "plain").dump(),
            R"({"name":"express"})");
}

}  // namespace
}  // namespace quorvane::scan::stages
