/*
 * Checks where the app's data and runtime folders are looked for under the XDG variables. Each
 * test starts from an IsolatedHome, then changes the variable in question before asking. The data
 * folder is resolved both directly and through HeadlessShell, and the two must agree.
 */
#include "core/dirs.h"

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "support/scoped_env.h"

namespace quorvane::shell {
namespace {

using testing::IsolatedHome;

struct DataDirCase {
  const char* label;
  std::optional<std::string> xdg_data_home;  // "@" stands for the test's own data folder
  const char* expected;                      // relative to the test root
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const DataDirCase& c, std::ostream* out) { *out << c.label; }

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, ResolvesFromXdgDataHomeElseHome) {
  IsolatedHome isolated;
  const auto& c = GetParam();
  if (!c.xdg_data_home) {
    isolated.env.unset("XDG_DATA_HOME");
  } else {
    // The isolated folder's path is not known when the table is built, so the marker is replaced
    // here.
    isolated.env.set("XDG_DATA_HOME", *c.xdg_data_home == "@" ? isolated.data.string() : *c.xdg_data_home);
  }
  auto expected = isolated.root.path() / c.expected;
  EXPECT_EQ(core::dirs::app_data_dir(), expected);
  HeadlessShell shell;
  auto resolved = shell.app_data_dir();
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, expected);
  EXPECT_FALSE(std::filesystem::exists(expected)) << "resolving must not create the folder";
}

// An empty or relative XDG_DATA_HOME is treated as unset and falls back to .local/share under
// home.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    ::testing::Values(DataDirCase{"set", "@", "data/dev.quorvane.app"},
                      DataDirCase{"unset", std::nullopt, "home/.local/share/dev.quorvane.app"},
                      DataDirCase{"empty", "", "home/.local/share/dev.quorvane.app"},
                      DataDirCase{"relative", "relative/data", "home/.local/share/dev.quorvane.app"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DirsTest, RuntimeDirOnlyWhenAbsolute) {
  IsolatedHome isolated;
  EXPECT_EQ(core::dirs::runtime_dir(), isolated.runtime);
  // A relative value gives nullopt, the same as no value: unlike the data folder, this one has no
  // fallback.
  isolated.env.set("XDG_RUNTIME_DIR", "run");
  EXPECT_EQ(core::dirs::runtime_dir(), std::nullopt);
  isolated.env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(core::dirs::runtime_dir(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::shell
