/*
 * Checks how JSON settings files are parsed, read, set aside and written inside a project root.
 * parse_config sorts bad text into syntax faults and refused documents, and the two readers act on
 * that: read_json_or_backup moves a malformed file aside and carries on with an empty object,
 * while read_json_or_refuse reports it and leaves it. Refused documents stay in place under both.
 * Targets come from a JsonProject, while put and plain paths prepare and inspect the same files
 * directly.
 */
#include "core/json_file.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::core::json_file {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2025-01-02 03:04:05 UTC, fixed so that backup names can be spelled out: it becomes the stamp
// 20250102T030405Z.
const auto kNow = std::chrono::system_clock::time_point(sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s);

// Creates missing folders first, so a case can name a nested file, and replaces text left from
// before.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// nested(2) gives [[]], two levels deep and still valid JSON.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A project folder and its targets.
struct JsonProject {
  testing::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and the root is opened on
  // dir's folder.
  core::project_file::Root root = *core::project_file::Root::open(dir.path());

  core::project_file::Target at(const std::string& relative) const {
    auto target = root.target(relative);
    EXPECT_TRUE(target) << target.error().display();
    return *target;
  }
  fs::path operator/(const std::string& relative) const { return dir / relative; }
};

TEST(JsonFileTest, ParseConfigRefusesRepeatedMembersAndDeepNestingAndNamesSyntaxFaults) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt: the text must parse.
    std::optional<ConfigFault::Kind> fault;
    std::string message_part;
  };
  // A repeat counts within one object, so siblings may share a key. With the limit at 64, 64
  // nested arrays pass and 65 are refused; ten thousand levels must give the same answer without
  // exhausting the stack.
  const Case cases[] = {
      {"object", R"({"a": {"b": [1, 2]}, "c": null})", std::nullopt, ""},
      {"the same key in sibling objects", R"([{"a": 1}, {"a": 2}])", std::nullopt, ""},
      {"repeated at the top", R"({"a": 1, "b": 2, "a": 3})", ConfigFault::Kind::Refused, "duplicate field `a`"},
      {"repeated deep down", R"({"x": [{"k": {"b": 1, "b": 1}}]})", ConfigFault::Kind::Refused, "duplicate field `b`"},
      {"as deep as allowed", nested(kMaxDepth), std::nullopt, ""},
      {"one level deeper", nested(kMaxDepth + 1), ConfigFault::Kind::Refused, "JSON nested deeper than 64 levels"},
      {"ten thousand levels", nested(10000), ConfigFault::Kind::Refused, "JSON nested deeper than 64 levels"},
      {"trailing comma", R"({"a": 1,})", ConfigFault::Kind::Syntax, "parse error"},
      {"empty", "", ConfigFault::Kind::Syntax, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text);
    if (!c.fault) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      // An accepted document must equal what the library's own parser reads, so the extra checks
      // change nothing but acceptance.
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, *c.fault);
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos) << parsed.error().message;
  }
}

TEST(JsonFileTest, MissingIsAnEmptyObjectAndAnyParsedValueComesBack) {
  JsonProject p;
  std::vector<std::string> warnings;
  EXPECT_EQ(*read_json_or_backup(p.at("none.json"), warnings, kNow), nlohmann::json::object());
  put(p / "list.json", "  [1, 2]\n");
  EXPECT_EQ(*read_json_or_backup(p.at("list.json"), warnings, kNow), nlohmann::json::array({1, 2}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(fs::exists(p / "none.json"));
}

TEST(JsonFileTest, MalformedFilesAreSetAsideWithOneWarningAndNeverOverwriteAnEarlierBackup) {
  JsonProject p;
  const fs::path path = p / "sub/settings.json";
  const fs::path first = p / "sub/settings.json.quorvane-backup-20250102T030405Z";
  struct Case {
    std::string text;
    fs::path backup;
  };
  // Both rounds use the same kNow, so the second backup meets the name taken by the first and gets
  // -1 added. The empty text shows that an empty file is malformed, unlike a missing one.
  const Case cases[] = {{"", first}, {"{\"a\": ", fs::path(first.string() + "-1")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(path, c.text);
    std::vector<std::string> warnings;
    auto value = read_json_or_backup(p.at("sub/settings.json"), warnings, kNow);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, nlohmann::json::object());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], path.string() + " was malformed; backed up to " + c.backup.string());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(*core::text_file::read_text(c.backup), c.text);
  }
}

// A document the rewrite would damage is neither replaced nor set aside.
TEST(JsonFileTest, RefusedDocumentsStayInPlaceWithoutABackup) {
  // A plain parse would keep one of the two hooks members, so writing the result back would drop
  // the other.
  const std::string cases[] = {R"({"hooks": {}, "hooks": {"Stop": []}})", nested(10000)};
  for (const auto& text : cases) {
    JsonProject p;
    put(p / "settings.json", text);
    std::vector<std::string> warnings;
    auto value = read_json_or_backup(p.at("settings.json"), warnings, kNow);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, FileError::Kind::Refused);
    EXPECT_TRUE(value.error().display().starts_with("refusing to use \"" + (p / "settings.json").string() + "\": "))
        << value.error().display();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(*core::text_file::read_text(p / "settings.json"), text);
    // The settings file is the sole entry, which rules out a backup under any name.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.dir.path()), fs::directory_iterator()), 1);

    auto refused = read_json_or_refuse(p.at("settings.json"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FileError::Kind::Refused);
  }
}

TEST(JsonFileTest, BackupNameKeepsTheExtensionInFrontOfTheSuffix) {
  EXPECT_EQ(backup_path("/p/.mcp.json", "json", "S"), fs::path("/p/.mcp.json.quorvane-backup-S"));
  EXPECT_EQ(backup_path("/p/config.toml", "toml", "S"), fs::path("/p/config.toml.quorvane-backup-S"));
  EXPECT_EQ(backup_stamp(kNow), "20250102T030405Z");
}

TEST(JsonFileTest, UnreadableOrNonUtf8FilesAreErrorsAndStayInPlace) {
  JsonProject p;
  // In UTF-8 the byte 0xE9 opens a three-byte character that the closing quote cannot continue.
  // This counts as Io, not Malformed, so the file is not set aside.
  put(p / "latin1.json", "{\"a\":\"\xE9\"}");
  std::vector<std::string> warnings;
  auto value = read_json_or_backup(p.at("latin1.json"), warnings, kNow);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, FileError::Kind::Io);
  EXPECT_TRUE(fs::exists(p / "latin1.json"));
  fs::create_directories(p / "folder.json");
  auto folder = read_json_or_backup(p.at("folder.json"), warnings, kNow);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileError::Kind::Refused);
  EXPECT_TRUE(warnings.empty());
}

TEST(JsonFileTest, RefusingReaderLeavesAMalformedFileUntouched) {
  JsonProject p;
  put(p / "hooks.json", "{oops");
  auto value = read_json_or_refuse(p.at("hooks.json"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, FileError::Kind::Malformed);
  EXPECT_EQ(*core::text_file::read_text(p / "hooks.json"), "{oops");
}

TEST(JsonFileTest, WritesSortedKeysTwoSpaceIndentRawUtf8AndNoFinalNewline) {
  JsonProject p;
  nlohmann::json value = nlohmann::json::parse(R"({"b":{"z":1,"a":[]},"a":"\u00e9","c":{}})");
  ASSERT_TRUE(write_json(p.at("out.json"), value, core::project_file::Privacy::Secret));
  EXPECT_EQ(*core::text_file::read_text(p / "out.json"),
            "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  },\n  \"c\": {}\n}");
  struct stat info {};
  ASSERT_EQ(::stat((p / "out.json").c_str(), &info), 0);
  // Secret leaves read and write access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // 0xFF cannot occur in UTF-8, so this string has no valid JSON text; the write must fail without
  // leaving a file behind.
  nlohmann::json bad = std::string("\xFF");
  auto refused = write_json(p.at("bad.json"), bad, core::project_file::Privacy::Shared);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(p / "bad.json"));
}

}  // namespace
}  // namespace quorvane::core::json_file
