// Dependency manifests: discovery order, the four line scanners, reading under the root and
// merging; and the version rules of the tech-stack comparison.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drift/manifest_paths.h"
#include "drift/manifests.h"
#include "drift/tech_stack_parsers.h"
#include "drift/version_compare.h"
#include "support/temp_dir.h"

namespace quorvane::drift {
namespace {

namespace fs = std::filesystem;
using DepMap = tech_stack_parsers::DepMap;

// Creates the parent directories first, since an ofstream does not make them. Binary mode keeps
// the bytes exactly as given, which the invalid UTF-8 case needs, and the temporary stream closes
// at the end of its statement, so the text is written out before the next read.
void write_manifest_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DriftManifestDiscovery, OrdersByDepthThenBytesAndCaps) {
  // Depth outranks spelling: web/package.json has one separator and libs/core/Cargo.toml two, so
  // web comes first although "l" sorts before "w".
  EXPECT_EQ(manifests::discover_manifest_paths({"Cargo.toml", "libs/core/Cargo.toml", "web/package.json", "README.md"}),
            (std::vector<std::string>{"Cargo.toml", "web/package.json", "libs/core/Cargo.toml"}));
  // The last path component must equal a known name, case included; a longer name such as
  // package.json.bak does not count.
  for (const char* no : {"cargo.toml", "Package.json", "dir/", "", "package.json.bak"}) {
    EXPECT_FALSE(manifests::is_manifest_path(no)) << no;
  }
  EXPECT_TRUE(manifests::is_manifest_path("a\\b/Cargo.toml"));
  // A backslash counts as a separator too: a\b/Cargo.toml has depth two, so it follows
  // q/requirements.txt, though by bytes "a" would come first.
  EXPECT_EQ(manifests::discover_manifest_paths({"x/y/z/package.json", "a\\b/Cargo.toml", "q/requirements.txt"}),
            (std::vector<std::string>{"q/requirements.txt", "a\\b/Cargo.toml", "x/y/z/package.json"}));
  std::vector<std::string> many;
  // 150 paths pushed in descending order, so input order cannot pass for sorted. Starting at 1000
  // keeps the numbers equally wide, which makes byte order match numeric order. The cap of 100
  // applies after sorting and leaves d1000 to d1099.
  for (int i = 149; i >= 0; --i) many.push_back("d" + std::to_string(1000 + i) + "/build.gradle");
  auto kept = manifests::discover_manifest_paths(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "d1000/build.gradle");
  EXPECT_EQ(kept.back(), "d1099/build.gradle");
}

TEST(DriftManifestParsers, LineRulesOfEachFormat) {
  using namespace tech_stack_parsers;
  // Section headers match without regard to case, but the whole line has to be the header:
  // "[dependencies] # trailing" does not open a section, so eps is missing. delta falls under
  // another header, and gamma has no version to record.
  EXPECT_EQ(parse_toml_deps("[Dependencies]\r\nalpha = { version = \"1.0\", features = [\"x\"] }\nbeta = '1'\n"
                            "gamma = { workspace = true }\n# c = \"9\"\nnoeq\n[build-dependencies]\ndelta = \"2\"\n"
                            "[dependencies] # trailing\neps = \"3\"\n",
                            "[dependencies]", "[dev-dependencies]"),
            (DepMap{{"alpha", "1.0"}, {"beta", "1"}}));
  // The python entry gives the interpreter's version, not a package, and is left out.
  EXPECT_EQ(parse_toml_deps("[tool.poetry.dependencies]\npython = \"^3.11\"\nrequests = \"^2.31\"\n",
                            "[tool.poetry.dependencies]", "[project.dependencies]"),
            (DepMap{{"requests", "2.31"}}));
  // Names are lower-cased, so React and react share one key and the devDependencies version
  // stands. A bare "^" leaves an empty version but keeps the entry; a value that is not a string
  // is skipped.
  EXPECT_EQ(parse_package_json(R"({"dependencies":{"React":"^18.2.0","caret":"^","obj":{"v":1}},"devDependencies":{"react":"18.3.0"}})"),
            (DepMap{{"react", "18.3.0"}, {"caret", ""}}));
  EXPECT_TRUE(parse_package_json("{not json").empty());
  // A version ends at a comma or comment, so Django gives 3.2. The split falls at ">=" even where
  // "<" stands earlier, which leaves "foo<2," as a name. Lines without a version, and the
  // environment marker after pkg, add nothing.
  EXPECT_EQ(parse_requirements_txt("requests==2.31.0\nDjango>=3.2,<4.0\nfoo<2,>=1\n-r base.txt\nnumpy\n"
                                   "pkg ; python_version>'3'\n# x==1\nbar == 1.0 # pinned\n"),
            (DepMap{{"requests", "2.31.0"}, {"django", "3.2"}, {"foo<2,", "1"}, {"bar", "1.0"}}));
  // The group is dropped, the second part is the name and everything after the next colon is the
  // version, hence "1.0:jdk8". A quoted string without colons does not end the search of its line,
  // and commented lines are scanned as well.
  EXPECT_EQ(parse_gradle("implementation 'org.acme.net:netkit:4.12.0'\nimplementation \"g:n:1.0:jdk8\"\n"
                         "api \"g:short\"\nfoo \"nocolon\" 'a:b:2'\n// \"c:d:3\"\n"),
            (DepMap{{"netkit", "4.12.0"}, {"n", "1.0:jdk8"}, {"b", "2"}, {"d", "3"}}));
  // One leading operator is removed together with the blanks after it. The rest is left alone, so
  // a second bound survives and "===1.0" loses only "==".
  EXPECT_EQ(strip_operators("~= 1.4"), "1.4");
  EXPECT_EQ(strip_operators("!=2"), "2");
  EXPECT_EQ(strip_operators("1.0"), "1.0");
  EXPECT_EQ(strip_operators(">=1.0,<2.0"), "1.0,<2.0");
  EXPECT_EQ(strip_operators("===1.0"), "=1.0");
  EXPECT_EQ(strip_operators("*"), "*");
  EXPECT_EQ(extract_quoted("'1.0"), std::nullopt);
  EXPECT_EQ(extract_quoted("\"1.0\" # note"), "1.0");
}

TEST(DriftManifestReading, ReadsUnderTheRootAndMergesShallowestFirst) {
  testing::TempDir root;
  write_manifest_file(root / "package.json", R"({"dependencies":{"react":"18.2.0"}})");
  write_manifest_file(root / "web/package.json", R"({"dependencies":{"react":"17.0.0","vue":"3.0.0"}})");
  write_manifest_file(root / "bad/package.json", "\xff\xfe not utf-8");
  testing::TempDir outside;
  write_manifest_file(outside / "package.json", R"({"dependencies":{"evil":"1.0.0"}})");
  // The link needs an existing parent directory, and write_manifest_file never made this one.
  fs::create_directories(root / "linked");
  fs::create_symlink(outside / "package.json", root / "linked/package.json");

  auto parsed = manifests::read_and_parse(
      root.path(), {"package.json", "web/package.json", "bad/package.json", "gone/package.json", "linked/package.json"});
  // Unreadable entries are dropped without failing the whole read: invalid UTF-8, a missing file,
  // and a link whose target lies outside the root.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].path, "web/package.json");
  auto merged = manifests::merge_deps(parsed);
  // Both manifests name react; the root's 18.2.0 stands over web's 17.0.0, and the entry records
  // which manifest it came from.
  EXPECT_EQ(merged.at("react").version, "18.2.0");
  EXPECT_EQ(merged.at("react").manifest_path, "package.json");
  EXPECT_EQ(merged.at("vue").manifest_path, "web/package.json");
  EXPECT_FALSE(merged.contains("evil"));
}

TEST(DriftVersionCompare, DeclaredAgainstListed) {
  struct Case {
    const char* declared;
    const char* listed;
    bool compatible;
  };
  // Equal texts match even when they are no version, as with "latest". A bare version is exact
  // after padding, so "18" takes 18.0.0 but not 18.2.0. Under an operator a partial version covers
  // its whole range: "<=1.2" takes 1.2.9 and ">1.2" does not. A caret fixes the leftmost nonzero
  // part, so ^0.2.3 refuses 0.3.0. Prereleases need a bound that has one itself, as in
  // ">=1.0.0-alpha".
  const Case cases[] = {
      {"^18.2.0", "18.3.1", true},       {"~18.2.0", "18.3.1", false},     {"18.x", "18.3.1", true},
      {"18.X", "19.0.0", false},         {">=1.0.0", "1.1.0-beta", false}, {">=1.0.0-alpha", "1.0.0-beta", true},
      {"18.2.0", "18.2.0", true},        {"18.2.0", "18.3.1", false},      {"18", "18.0.0", true},
      {"18", "18.2.0", false},           {"18.2", "18.2", true},           {"18.2", "18.2.1", false},
      {">=1.2, <2", "1.9", true},        {">=1.2, <2", "2.0.0", false},    {"workspace:*", "workspace:*", true},
      {"workspace:*", "1.0.0", false},   {"1.0.0", "latest", false},       {"latest", "latest", true},
      {"1.0", "1.0, <2", false},         {"*", "3.4.5", true},             {"*", "3.4.5-rc.1", false},
      {"^0.2.3", "0.2.9", true},         {"^0.2.3", "0.3.0", false},       {"^0.0.3", "0.0.4", false},
      {"~1", "1.9.0", true},             {"<=1.2", "1.2.9", true},         {">1.2", "1.2.9", false},
      {"=1.2.3", "1.2.3", true},         {"1.2.3+build", "1.2.3", false},  {" ^1.0.0 ", "1.5.0", true},
      {"^1.0.0", "v1.5.0", false},       {"1.x.x", "1.4.0", true},         {"^1.2.3", "01.2.3", false},
      {"git:repo", "git:repo", true},    {"https://x/y.tgz", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_compare::versions_compatible(c.declared, c.listed), c.compatible) << c.declared << " vs " << c.listed;
  }
  // Padding goes by the dots present: an empty text has none and gets both zeros appended, while
  // four parts stay as they are.
  EXPECT_EQ(version_compare::pad(""), ".0.0");
  EXPECT_EQ(version_compare::pad("1"), "1.0.0");
  EXPECT_EQ(version_compare::pad("1.2"), "1.2.0");
  EXPECT_EQ(version_compare::pad("1.2.3.4"), "1.2.3.4");
}

// The manifest paths a walk found are kept under the tree's stamp: the same stamp answers them
// without a walk (a manifest written since is not seen, unless it is the file named), a new
// stamp walks again, and without a stamp every call walks.
TEST(DriftManifestPaths, AWalkIsKeptWhileTheTreesStampStaysTheSame) {
  testing::TempDir dir;
  write_manifest_file(dir.path() / "package.json", "{}");
  using Paths = std::vector<std::string>;
  const change_tracking::file_watcher::TreeStamp stamp{7, 1};
  auto at = [&](std::optional<change_tracking::file_watcher::TreeStamp> s, const std::string& also = {}) {
    auto paths = manifest_paths::manifest_paths(dir.path(), s, also);
    // The error is streamed only when the check fails; the empty list returned then keeps the test
    // from dereferencing a failed result.
    EXPECT_TRUE(paths) << paths.error();
    return paths ? *paths : Paths{};
  };
  EXPECT_EQ(at(stamp), (Paths{"package.json"}));
  // Written behind the watch's back: a kept walk cannot know it.
  write_manifest_file(dir.path() / "web" / "package.json", "{}");
  EXPECT_EQ(at(stamp), (Paths{"package.json"})) << "the same stamp walked again";
  EXPECT_EQ(at(stamp, "web/package.json"), (Paths{"package.json", "web/package.json"}));
  // A named file that is no manifest adds nothing. The answer also shows that web/package.json,
  // named in the call before, did not join the kept list.
  EXPECT_EQ(at(stamp, "web/index.ts"), (Paths{"package.json"}));
  EXPECT_EQ(at(std::nullopt), (Paths{"package.json", "web/package.json"}));
  EXPECT_EQ(at(change_tracking::file_watcher::TreeStamp{7, 2}), (Paths{"package.json", "web/package.json"}));
  fs::remove(dir.path() / "web" / "package.json");
  // The deleted manifest is still answered, because the walk made for {7, 2} is reused without
  // looking at the disk.
  EXPECT_EQ(at(change_tracking::file_watcher::TreeStamp{7, 2}), (Paths{"package.json", "web/package.json"}));
  EXPECT_EQ(at(change_tracking::file_watcher::TreeStamp{8, 2}), (Paths{"package.json"})) << "another watch's stamp is another shape";
  // A root that does not exist is an error, not an empty list.
  EXPECT_FALSE(manifest_paths::manifest_paths(dir.path() / "gone", stamp));
}

}  // namespace
}  // namespace quorvane::drift
