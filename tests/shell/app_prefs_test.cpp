/*
 * Checks how preferences are stored as app-prefs.json in a folder chosen by the caller. A missing
 * file means defaults, but a file that exists and can't be read or parsed is an error, so a
 * damaged file is not mistaken for a first start. Writing creates the folder if needed and
 * replaces the file through a rename, and each failure message begins with the step that failed.
 * Every case works in its own temporary folder.
 */
#include "shell/app_prefs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::shell::app_prefs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AppPrefsTest, MissingFileGivesDefaultsAndWritesRoundTrip) {
  TempDir dir;
  // Neither level exists yet, so the read covers a missing folder as well as a missing file, and
  // the first write has to create both.
  fs::path nested = dir / "a" / "b";
  EXPECT_EQ(*read_prefs(nested), AppPrefs{});
  ASSERT_TRUE(write_prefs(nested, AppPrefs{true}));
  EXPECT_EQ(*read_prefs(nested), AppPrefs{true});
  ASSERT_TRUE(write_prefs(nested, AppPrefs{false}));
  EXPECT_EQ(*read_prefs(nested), AppPrefs{false});
  // After two writes the folder holds one entry, the preferences file, so no temporary file stays
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
}

TEST(AppPrefsTest, BrowserOpeningIsOnUnlessTheFileTurnsItOff) {
  struct Case {
    const char* text;
    // Not looked at in rows with an error, which end before the comparison.
    bool open_page;
    const char* error;  // start of the message, or nullptr
  };
  // An absent key means true and an unknown key is ignored. A wrong type or a repeated key fails
  // the whole read instead of falling back to the default.
  const Case cases[] = {
      {R"({"first_close_notified":true})", true, nullptr},
      {R"({"open_page_in_browser":false,"other":1})", false, nullptr},
      {R"({"open_page_in_browser":"no"})", true, "parse app-prefs.json: invalid type for `open_page_in_browser`"},
      {R"({"open_page_in_browser":true,"open_page_in_browser":false})", true, "parse app-prefs.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_prefs opens it.
    std::ofstream(dir / "app-prefs.json") << c.text;
    auto prefs = read_prefs(dir.path());
    if (c.error) {
      ASSERT_FALSE(prefs);
      EXPECT_TRUE(prefs.error().message().starts_with(c.error)) << prefs.error().message();
      continue;
    }
    ASSERT_TRUE(prefs) << prefs.error().message();
    EXPECT_EQ(prefs->open_page_in_browser, c.open_page);
  }
  // Recording the first close keeps the user's choice; the default is not written.
  TempDir dir;
  ASSERT_TRUE(write_prefs(dir.path(), AppPrefs{true, false}));
  EXPECT_EQ(*read_prefs(dir.path()), (AppPrefs{true, false}));
  // The file held an explicit false before this write. Going back to true has to drop the key,
  // which shows that old content is replaced and not merged.
  ASSERT_TRUE(write_prefs(dir.path(), AppPrefs{true, true}));
  std::ifstream in(dir / "app-prefs.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"first_close_notified\": true\n}");
}

TEST(AppPrefsTest, FailuresCarryTheirStep) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> arrange;
    const char* target;  // the preferences folder, relative to the test folder
    bool reading;
    const char* prefix;
  };
  // The failures come from wrong kinds of file and bad bytes, not from permission bits, so they
  // also occur when the tests run as root. The byte 0xff can't appear in valid UTF-8.
  const Case cases[] = {
      {"unreadable file", [](const fs::path& d) { fs::create_directories(d / "app-prefs.json"); }, "", true,
       "read app-prefs.json: "},
      {"invalid UTF-8", [](const fs::path& d) { std::ofstream(d / "app-prefs.json") << "{\"k\": \"\xff\"}"; }, "", true,
       "read app-prefs.json: "},
      {"folder is a file", [](const fs::path& d) { std::ofstream(d / "sub") << "x"; }, "sub", false,
       "create prefs dir: "},
      {"target is a folder", [](const fs::path& d) { fs::create_directories(d / "app-prefs.json" / "x"); }, "",
       false, "write prefs: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    // Appending an empty target still names the test folder itself.
    fs::path target = dir.path() / c.target;
    std::string message = c.reading ? read_prefs(target).error().message()
                                    : write_prefs(target, AppPrefs{true}).error().message();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << c.label << ": " << message;
  }
}

TEST(AppPrefsTest, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder already has the file's name, so the write gets as far as the rename and fails there.
  fs::create_directories(dir / "app-prefs.json" / "x");
  ASSERT_FALSE(write_prefs(dir.path(), AppPrefs{true}));
  // The one entry left is the blocking folder; the iterator does not descend, so "x" inside it
  // isn't counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvane::shell::app_prefs
