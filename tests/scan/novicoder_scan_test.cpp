/*
 * Checks how a finished scan is reshaped for a worker: a drawn directory tree, a map from file
 * path to text, and one joined string of agent instructions. The shape tests build a ScanResult by
 * hand, so the routing of items by category and file name is pinned without touching the disk. The
 * last test runs the desktop command over a real temporary folder with scan_codebase passed in,
 * which covers path resolution, scanning, shaping and serialisation together.
 */
#include "scan/novicoder_scan.h"

#include <gtest/gtest.h>

#include "desktop/folder_commands.h"
#include "scan/scan_fixture.h"

namespace quorvane::scan::novicoder_scan {
namespace {

using scan::ScannedItem;
using scan::ScanResult;

// Serialises through ordered_json because the tests compare whole strings: it keeps keys in
// insertion order, where plain nlohmann::json would sort them.
std::string shaped(const ScanResult& scan) {
  nlohmann::ordered_json out;
  to_json(out, shape_for_worker(scan));
  return out.dump();
}

std::string preview(const std::string& text) { return nlohmann::json{{"preview", text}}.dump(); }

TEST(NovicoderShape, EmptyScan) {
  EXPECT_EQ(shaped({}), R"({"directory_tree":"","selected_file_contents":{},"imported_context":""})");
}

TEST(NovicoderShape, InstructionFilesJoinTheContextWithinTheBudget) {
  ScanResult scan;
  scan.items = {
      {"doc", "CLAUDE.md", "CLAUDE.md", preview("claude text"), 0.9},
      {"doc", "docs/huge/AGENTS.md", "AGENTS.md", preview(std::string(24001, 'x')), 1.0},
      {"doc", "sub/Agents.md", "Agents.md", preview("agents text"), 1.0},
      {"doc", ".cursorrules", ".cursorrules", preview("cursor"), 1.0},
  };
  // The 24001-character entry is left out whole rather than cut, and the smaller entries after it
  // still join in item order.
  auto result = shape_for_worker(scan);
  EXPECT_EQ(
      result.imported_context,
      "--- CLAUDE.md ---\n\nclaude text\n\n--- sub/Agents.md ---\n\nagents text\n\n--- .cursorrules ---\n\ncursor");
  EXPECT_TRUE(result.selected_file_contents.empty()) << "instruction files never go to the map, even as doc items";
}

TEST(NovicoderShape, SelectedFilesAreCutAndKeyedByPath) {
  std::string wide;
  // Each appended character takes two bytes in UTF-8, so 15000 of them are 30000 bytes. The
  // expected cut keeps 12000 characters, or 24000 bytes, which shows that the limit counts
  // characters and cannot split one in half.
  for (int i = 0; i < 15000; ++i) wide += "\xC3\xA9";
  ScanResult scan;
  scan.items = {
      {"structure", "", "Directory Structure", R"({"tree":"└── a\n"})", 1.0},
      {"doc", "docs/long.md", "long.md", preview(wide), 0.9},
      {"doc", "docs/exact.md", "exact.md", preview(std::string(12000, 'e')), 0.9},
      {"config", "b.json", "b.json", R"({"content":"cfg","file":"b.json"})", 1.0},
      {"environment", ".env.example", "Environment", R"({"file":".env.example","raw":"A=1","variables":["A"]})", 1.0},
      {"architecture", "ARCHITECTURE.md", "ARCHITECTURE.md", preview("arch"), 1.0},
      {"spec", "SPEC.md", "SPEC.md", preview("spec"), 0.9},
      {"tech_stack", "Cargo.toml", "Rust project", R"({"language":"Rust","lockfile":null})", 1.0},
      {"entry_point", "src/main.rs", "main.rs", R"({"path":"src/main.rs"})", 1.0},
      {"route", "app/page.tsx", "page: /", R"({"file":"app/page.tsx"})", 1.0},
      {"ci", "b.json", "CI", R"({"preview":"later wins"})", 1.0},
      {"schema", "s.sql", "Raw", "not json at all", 0.8},
  };
  auto result = shape_for_worker(scan);
  EXPECT_EQ(result.directory_tree, "└── a\n");
  std::string cut;
  for (int i = 0; i < 12000; ++i) cut += "\xC3\xA9";
  // Architecture, spec, tech_stack, entry_point and route items leave no entry here. Two items
  // share the path b.json and the later one replaces the earlier. The .env.example content has
  // none of the known text keys, so its whole JSON is pretty-printed.
  const std::map<std::string, std::string> expected = {
      {"docs/long.md", cut + "\n\n\u2026 (truncated)\n"},
      {"docs/exact.md", std::string(12000, 'e')},
      {"b.json", "later wins"},
      {".env.example", "{\n  \"file\": \".env.example\",\n  \"raw\": \"A=1\",\n  \"variables\": [\n    \"A\"\n  ]\n}"},
      {"s.sql", "not json at all"},
  };
  EXPECT_EQ(result.selected_file_contents, expected);
  EXPECT_EQ(result.imported_context, "");
}

TEST(NovicoderShape, ExtractTextContent) {
  struct Case {
    const char* content;
    const char* text;
  };
  // The text key wins over preview, and a preview that is not a string is passed over in favour of
  // content. JSON without a usable key comes back indented by two spaces, and unparsable input
  // comes back unchanged.
  const Case cases[] = {
      {R"({"text":"t","preview":"p"})", "t"},
      {R"({"preview":3,"content":"c"})", "c"},
      {R"({"body":"b"})", "b"},
      {R"([1])", "[\n  1\n]"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text_content(c.content), c.text) << c.content;
}

// The desktop command with the scan the application wires in.
TEST(NovicoderCommand, ScansAndShapesAResolvedFolder) {
  testing::TempDir dir;
  testing::scan_fixture::put(dir.path(), "src/main.rs", "fn main() {}");
  testing::scan_fixture::put(dir.path(), "AGENTS.md", "Be brief.");
  testing::scan_fixture::put(dir.path(), "tsconfig.json", "{}");
  // The path goes through src/.., so it must be resolved to the folder itself before the scan. It
  // can be, because writing src/main.rs created src.
  auto answer = desktop::novicoder_scan_codebase((dir / "src/..").string(), scan_codebase);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            nlohmann::ordered_json({{"directory_tree",
                                     "\u251C\u2500\u2500 src/\n\u2502   \u2514\u2500\u2500 main.rs\n"
                                     "\u251C\u2500\u2500 AGENTS.md\n\u2514\u2500\u2500 tsconfig.json\n"},
                                    {"selected_file_contents", {{"tsconfig.json", "{}"}}},
                                    {"imported_context", "--- AGENTS.md ---\n\nBe brief."}})
                .dump());
  auto missing = desktop::novicoder_scan_codebase((dir / "nowhere").string(), scan_codebase);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid project path: No such file or directory");
}

}  // namespace
}  // namespace quorvane::scan::novicoder_scan
