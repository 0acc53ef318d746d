/*
 * Checks the step that turns a recorded gap into an analysis request and its reply into items. The
 * gap's category picks a builder and a parser, and its sources, a JSON array held as text, name
 * the files to read under the repository root. File text comes in through read_file_snippet, which
 * caps the number of lines and yields an empty string for paths it refuses. The tests use real
 * files, since links and folders are part of what is checked.
 */
#include "scan/pass2_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quorvane::scan::pass2_dispatch {
namespace {

namespace fs = std::filesystem;

// Snippets end without a final newline, so a snippet of n lines counts n - 1 here: 500 lines give
// 499.
std::ptrdiff_t pass2_newlines(const nlohmann::json& text) {
  const std::string value = text.get<std::string>();
  return std::count(value.begin(), value.end(), '\n');
}

// The repository sits one level below the temporary folder, which lets a test place files beside
// it that are outside the repository but reachable through "..".
class Pass2DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(repo()); }
  fs::path repo() const { return dir / "repo"; }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps \r\n endings and invalid bytes exactly as the test wrote them.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string numbered(int count, const char* ending = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
    return text;
  }
  testing::TempDir dir;
};

TEST_F(Pass2DispatchTest, SnippetsReadTheFirstLinesOfFilesInsideTheRepositoryOnly) {
  write(repo() / "long.txt", numbered(1000));
  write(repo() / "crlf.txt", numbered(3, "\r\n"));
  // The second line is not valid UTF-8. With a limit of 2 the reader spends its second line on it
  // and returns just "ok", without going on to "third".
  write(repo() / "mixed.txt", "ok\n\xff\xfe bad\nthird\n");
  write(repo() / ".env", "SECRET=hunter2\n");
  write(repo() / ".env.example", "SECRET=\n");
  write(repo() / "config.json", R"({"headers":{"Authorization":"Bearer abc123"}})");
  write(dir / "outside.txt", "private\n");
  fs::create_symlink(dir / "outside.txt", repo() / "link.txt");
  fs::create_directories(repo() / "folder");

  std::string first_500 = numbered(500);
  // The expected snippet has no newline after its last line.
  first_500.pop_back();
  EXPECT_EQ(read_file_snippet(repo(), "long.txt", 500), first_500);
  EXPECT_EQ(read_file_snippet(repo(), "crlf.txt", 10), "line 1\nline 2\nline 3");
  EXPECT_EQ(read_file_snippet(repo(), "mixed.txt", 2), "ok") << "a bad line is dropped but counted";
  EXPECT_EQ(read_file_snippet(repo(), ".env.example", 5), "SECRET=");
  const std::string config = read_file_snippet(repo(), "config.json", 5);
  EXPECT_EQ(config.find("abc123"), std::string::npos) << config;

  // These cover climbing out with "..", a link whose target is outside, a secret file, a folder,
  // an empty name and a missing file. Each gives the same empty string, so a caller cannot tell
  // refusal from absence.
  for (const char* refused : {"../outside.txt", "link.txt", ".env", "folder", "", "missing.txt", "a/../../outside.txt"}) {
    EXPECT_EQ(read_file_snippet(repo(), refused, 10), "") << refused;
  }
  EXPECT_EQ(read_file_snippet(repo(), (dir / "outside.txt").string(), 10), "") << "absolute paths are refused";
}

TEST_F(Pass2DispatchTest, EachCategoryReadsItsSourcesAndPicksItsParser) {
  write(repo() / "a.md", numbered(600));
  write(repo() / "b.rs", numbered(300));
  struct Case {
    const char* category;
    const char* sources;
    const char* feature;
    std::function<void(const nlohmann::json&)> check;
  };
  // The line caps differ: 500 for a doc, 200 for each spec file and 100 for each relationship
  // summary, seen below as 499, 199 and 99 newlines. A doc uses just its first source. Category
  // names are case-sensitive, so "Doc" falls through to relationship mapping, and sources that are
  // not JSON count as an empty list.
  const Case cases[] = {
      {"doc", R"(["a.md","b.rs"])", "pass2_doc_summarization",
       [](const nlohmann::json& input) {
         EXPECT_EQ(input["file_path"], "a.md");
         EXPECT_EQ(pass2_newlines(input["content"]), 499);
       }},
      {"spec", "[]", "pass2_spec_extraction",
       [](const nlohmann::json& input) {
         EXPECT_EQ(input["module_name"], "unknown");
         EXPECT_EQ(input["module_files"], nlohmann::json::array());
       }},
      {"spec", R"(["b.rs","gone.rs"])", "pass2_spec_extraction",
       [](const nlohmann::json& input) {
         EXPECT_EQ(input["module_name"], "b.rs");
         // ASSERT returns from this lambda alone, which is enough to keep the indexing below
         // within the array.
         ASSERT_EQ(input["module_files"].size(), 2u);
         EXPECT_EQ(input["module_files"][0]["content"].get<std::string>().substr(0, 6), "line 1");
         EXPECT_EQ(pass2_newlines(input["module_files"][0]["content"]), 199);
         EXPECT_EQ(input["module_files"][1]["content"], "");
       }},
      {"architecture", R"(["src/","b.rs","gone.rs"])", "pass2_architecture_inference",
       [](const nlohmann::json& input) {
         // The trailing slash marks a folder: src/ does not exist on disk here and is still
         // listed. The missing gone.rs is dropped from the snippets, unlike in a spec, where it
         // stays with empty content.
         EXPECT_EQ(input["directory_structure"], nlohmann::json::array({"src/"}));
         ASSERT_EQ(input["file_snippets"].size(), 1u);
         EXPECT_EQ(input["file_snippets"][0]["path"], "b.rs");
       }},
      {"ci", R"(["b.rs"])", "pass2_relationship_mapping",
       [](const nlohmann::json& input) {
         EXPECT_EQ(input["modules"][0]["name"], "b.rs");
         EXPECT_EQ(pass2_newlines(input["modules"][0]["summary"]), 99);
       }},
      {"Doc", "not json", "pass2_relationship_mapping",
       [](const nlohmann::json& input) { EXPECT_EQ(input["modules"], nlohmann::json::array()); }},
  };
  for (const auto& c : cases) {
    auto input = build_input_for_gap(c.category, c.sources, repo());
    EXPECT_EQ(input.feature, c.feature) << c.category << " " << c.sources;
    c.check(input.input);
  }

  // A file_path that is not a string is treated as blank, hence the title with nothing after the
  // colon.
  auto doc = parse_response_for_gap("doc", nlohmann::json::parse(R"({"summary":"s","file_path":5})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->front().title, "Doc: ");
  auto spec = parse_response_for_gap("spec", nlohmann::json::parse(R"({"purpose":"p","module_name":"billing"})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->front().source_path, "billing");
  // Categories without a parser of their own use the relationship parser, so the error speaks of
  // edges.
  auto other = parse_response_for_gap("schema", nlohmann::json::parse(R"({"summary":"s"})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "missing edges array");
}

}  // namespace
}  // namespace quorvane::scan::pass2_dispatch
