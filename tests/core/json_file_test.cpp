#include "core/json_file.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::json_file {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point(sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s);

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(JsonFileTest, MissingIsAnEmptyObjectAndAnyParsedValueComesBack) {
  testing::TempDir dir;
  std::vector<std::string> warnings;
  EXPECT_EQ(*read_json_or_backup(dir / "none.json", warnings, kNow), nlohmann::json::object());
  put(dir / "list.json", "  [1, 2]\n");
  EXPECT_EQ(*read_json_or_backup(dir / "list.json", warnings, kNow), nlohmann::json::array({1, 2}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(fs::exists(dir / "none.json"));
}

TEST(JsonFileTest, MalformedFilesAreSetAsideWithOneWarningAndNeverOverwriteAnEarlierBackup) {
  testing::TempDir dir;
  const fs::path path = dir / "sub" / "settings.json";
  const fs::path first = dir / "sub" / "settings.json.quorvane-backup-20250102T030405Z";
  struct Case {
    std::string name;
    std::string text;
    fs::path backup;
  };
  // Nesting this deep would overflow the stack of the code that copies or writes the value.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const Case cases[] = {{"empty", "", first},
                        {"cut short", "{\"a\": ", fs::path(first.string() + "-1")},
                        {"300,000 levels deep", deep, fs::path(first.string() + "-2")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, c.text);
    std::vector<std::string> warnings;
    auto value = read_json_or_backup(path, warnings, kNow);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, nlohmann::json::object());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], path.string() + " was malformed; backed up to " + c.backup.string());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(*text_file::read_text(c.backup), c.text);
  }
}

TEST(JsonFileTest, BackupNameKeepsTheExtensionInFrontOfTheSuffix) {
  EXPECT_EQ(backup_path("/p/.mcp.json", "json", "S"), fs::path("/p/.mcp.json.quorvane-backup-S"));
  EXPECT_EQ(backup_path("/p/config.toml", "toml", "S"), fs::path("/p/config.toml.quorvane-backup-S"));
  EXPECT_EQ(backup_stamp(kNow), "20250102T030405Z");
}

TEST(JsonFileTest, UnreadableOrNonUtf8FilesAreErrorsAndStayInPlace) {
  testing::TempDir dir;
  put(dir / "latin1.json", "{\"a\":\"\xE9\"}");
  std::vector<std::string> warnings;
  auto value = read_json_or_backup(dir / "latin1.json", warnings, kNow);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, FileError::Kind::Io);
  EXPECT_TRUE(fs::exists(dir / "latin1.json"));
  fs::create_directories(dir / "folder.json");
  EXPECT_FALSE(read_json_or_backup(dir / "folder.json", warnings, kNow));
  EXPECT_TRUE(warnings.empty());
}

TEST(JsonFileTest, RefusingReaderLeavesAMalformedFileUntouched) {
  testing::TempDir dir;
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  struct Case {
    std::string name, text, reason;
  };
  const Case cases[] = {{"syntax", "{oops", "syntax error"}, {"300,000 levels deep", deep, "nesting deeper than 128 levels"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "hooks.json", c.text);
    auto value = read_json_or_refuse(dir / "hooks.json");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, FileError::Kind::Malformed);
    EXPECT_NE(value.error().detail.find(c.reason), std::string::npos) << value.error().detail;
    EXPECT_EQ(*text_file::read_text(dir / "hooks.json"), c.text);
  }
}

TEST(JsonFileTest, WritesSortedKeysTwoSpaceIndentRawUtf8AndNoFinalNewline) {
  testing::TempDir dir;
  nlohmann::json value = nlohmann::json::parse(R"({"b":{"z":1,"a":[]},"a":"\u00e9","c":{}})");
  ASSERT_TRUE(write_json(dir / "out.json", value));
  EXPECT_EQ(*text_file::read_text(dir / "out.json"),
            "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  },\n  \"c\": {}\n}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  nlohmann::json bad = std::string("\xFF");
  auto refused = write_json(dir / "bad.json", bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
}

}  // namespace
}  // namespace quorvane::json_file
