#include "shell/app_prefs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::app_prefs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AppPrefsTest, MissingFileGivesDefaultsAndWritesRoundTrip) {
  TempDir dir;
  fs::path nested = dir / "a" / "b";
  EXPECT_EQ(*read_prefs(nested), AppPrefs{});
  ASSERT_TRUE(write_prefs(nested, AppPrefs{true}));
  EXPECT_EQ(*read_prefs(nested), AppPrefs{true});
  ASSERT_TRUE(write_prefs(nested, AppPrefs{false}));
  EXPECT_EQ(*read_prefs(nested), AppPrefs{false});
  EXPECT_FALSE(fs::exists(nested / "app-prefs.json.tmp"));
}

TEST(AppPrefsTest, FailuresCarryTheirStep) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> arrange;
    const char* target;  // the preferences folder, relative to the test folder
    bool reading;
    const char* prefix;
  };
  const Case cases[] = {
      {"unreadable file", [](const fs::path& d) { fs::create_directories(d / "app-prefs.json"); }, "", true,
       "read app-prefs.json: "},
      {"invalid UTF-8", [](const fs::path& d) { std::ofstream(d / "app-prefs.json") << "{\"k\": \"\xff\"}"; }, "", true,
       "read app-prefs.json: "},
      {"folder is a file", [](const fs::path& d) { std::ofstream(d / "sub") << "x"; }, "sub", false,
       "create prefs dir: "},
      {"temp name taken by a folder", [](const fs::path& d) { fs::create_directories(d / "app-prefs.json.tmp"); },
       "", false, "write temp prefs: "},
      {"target is a folder", [](const fs::path& d) { fs::create_directories(d / "app-prefs.json" / "x"); }, "",
       false, "rename prefs: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    fs::path target = dir.path() / c.target;
    std::string message = c.reading ? read_prefs(target).error().message()
                                    : write_prefs(target, AppPrefs{true}).error().message();
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << c.label << ": " << message;
  }
}

TEST(AppPrefsTest, FailedRenameLeavesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "app-prefs.json" / "x");
  ASSERT_FALSE(write_prefs(dir.path(), AppPrefs{true}));
  EXPECT_TRUE(fs::is_regular_file(dir / "app-prefs.json.tmp"));
}

}  // namespace
}  // namespace quorvane::app_prefs
