/*
 * Checks the helpers that keep a managed block, marked by comment lines, inside a TOML file that
 * the user also edits. They find, strip and append blocks, spot a start line without its end,
 * report malformed TOML, encode strings and switch on the codex_hooks flag. Blocks are handled as
 * lines of text, so most expectations compare exact text; where the meaning counts, toml++ reads
 * the result back.
 */
#include "core/toml_block.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace quorvane::core::toml_block {
namespace {

// Reads results back with the real parser, so a test can check values and not just text.
toml::table parse(const std::string& text) { return toml::parse(text); }

TEST(TomlBlockTest, FindsTheFirstCompleteBlockOnly) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> found;
  };
  const Case cases[] = {
      {"a = 1\n  # quorvane-managed-start v=1\nx = 2\n  # quorvane-managed-end\n", std::pair<std::size_t, std::size_t>{1, 3}},
      {"# quorvane-managed-start\n# quorvane-managed-end  \n", std::nullopt},  // trailing spaces
      {"# quorvane-managed-start\nx\n# quorvane-managed-start\n# quorvane-managed-end\n",
       std::pair<std::size_t, std::size_t>{0, 3}},
      {"# quorvane-managed-start\nno end\n", std::nullopt},
      {"plain = true\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_block(c.text), c.found);
  }
}

TEST(TomlBlockTest, StripKeepsTheUserLinesAndShrinksBlankRuns) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // Taking out a block turns CR LF into LF in the lines that remain, and the empty lines left
  // around it shrink to one. Markers with another name, such as the hooks pair, are ordinary user
  // lines.
  const Case cases[] = {
      {"a = 1\r\n\r\n# quorvane-managed-start v=1 project=p\r\n[x]\r\n# quorvane-managed-end\r\nb = 2\r\n",
       "a = 1\n\nb = 2\n"},
      {"a = 1\n\n\n\nb = 2", "a = 1\n\nb = 2"},  // no block: line ends kept, runs shrunk
      {"# quorvane-managed-start\nonly\n# quorvane-managed-end\n", ""},
      {"# quorvane-managed-start\n1\n# quorvane-managed-end\nkeep = 1\n# quorvane-managed-start\n2\n# quorvane-managed-end",
       "keep = 1\n"},
      {"# quorvane-hooks-start\nh = 1\n# quorvane-hooks-end\n", "# quorvane-hooks-start\nh = 1\n# quorvane-hooks-end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_blocks(c.text), c.stripped);
  }
}

TEST(TomlBlockTest, FindsAStartLineWithoutItsOwnEnd) {
  const std::string start = "# quorvane-managed-start v=1\n";
  const std::string end = "# quorvane-managed-end\n";
  struct Case {
    std::string text;
    std::optional<std::size_t> line;
  };
  const Case cases[] = {
      {"a = 1\n" + start + "x = 1\n" + end + start + end, std::nullopt},
      {"a = 1\n" + start + "x = 1\n", 1},
      {start + "mine = 1\n" + start + end, 0},          // a later block's end is not this start's
      {start + "# quorvane-managed-end \n", 0},         // trailing blanks: not an end line
      {end + "a = 1\n", std::nullopt},                  // a lone end line strips nothing
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unpaired_start(c.text), c.line);
  }
}

// Malformed TOML is always a message, never an abort, whatever the build: these inputs trip
// the reader's internal assertions when they are compiled in.
TEST(TomlBlockTest, MalformedInputIsAParseErrorNeverAnAssertion) {
  const std::string inputs[] = {"[`", "[`\x00\x01", "[\x01", "a = 1\n[`b]", "[`a'b\x00\x00 = 1\n", "model =\n",
                                "[\xEF\xBB\xB7\x07"};
  for (const auto& input : inputs) {
    // The result is empty for valid TOML and holds a message otherwise, so a true value means
    // failure.
    auto error = parse_error(input);
    ASSERT_TRUE(error) << input;
    EXPECT_FALSE(error->empty());
    // The flag helper reads such text too, and only adds its table.
    EXPECT_NE(ensure_codex_hooks(input).find("[features]\ncodex_hooks = true\n"), std::string::npos) << input;
  }
  EXPECT_EQ(parse_error("a = 1\n[t]\nb = \"x\"\n"), std::nullopt);
}

TEST(TomlBlockTest, EncodesStringsThatATomlReaderReadsBack) {
  // Holds quotes, a backslash, a line end, a control character and a two-byte character. TOML
  // doesn't allow the first four to stand raw in a basic string, so each needs an escape that
  // reads back to the same byte.
  const std::string nasty = "Bearer \"q\" \\ back\nline\x1b end \xC3\xA9";
  auto table = parse("v = " + encode_string(nasty) + "\n");
  EXPECT_EQ(table["v"].value<std::string>(), nasty);
  EXPECT_EQ(encode_string("http://127.0.0.1:4242/mcp"), "\"http://127.0.0.1:4242/mcp\"");
}

TEST(TomlBlockTest, FeatureFlagJoinsAnExistingTableOrIsAddedOnce) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A new table goes at the end, because keys after a header belong to it: placed on top, it would
  // turn model into features.model. In an existing table the flag goes right below the header,
  // ahead of any later table. Switching it on rewrites the whole line, its comment included, but a
  // flag that is already on leaves the text untouched, spacing and all. A header inside a managed
  // block doesn't count, so a second [features] is added after the block.
  const Case cases[] = {
      {"empty file", "", "[features]\ncodex_hooks = true\n"},
      {"root keys stay at the top", "model = \"x\"\n", "model = \"x\"\n\n[features]\ncodex_hooks = true\n"},
      {"existing table", "model = \"x\"\n[features] # mine\nother = 1\n\n[tui]\na = 1\n",
       "model = \"x\"\n[features] # mine\ncodex_hooks = true\nother = 1\n\n[tui]\na = 1\n"},
      {"switched off by the user", "[features]\ncodex_hooks = false # later\n", "[features]\ncodex_hooks = true\n"},
      {"already on", "[features]\ncodex_hooks   =  true\n", "[features]\ncodex_hooks   =  true\n"},
      {"a header inside a managed block is not edited",
       "a = 1\n# quorvane-managed-start v=1\n[features]\nx = 1\n# quorvane-managed-end\n",
       "a = 1\n# quorvane-managed-start v=1\n[features]\nx = 1\n# quorvane-managed-end\n\n[features]\n"
       "codex_hooks = true\n"},
      {"on already, wherever it is set", "features.codex_hooks = true\n", "features.codex_hooks = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ensure_codex_hooks(c.text);
    EXPECT_EQ(out, c.expected);
    // The second run has to recognise the flag the first one wrote, or repeated installs would
    // keep adding tables.
    EXPECT_EQ(ensure_codex_hooks(out), out);  // idempotent
  }
  // Applied to the user's part, a real reader sees exactly one table with the flag on.
  auto table = parse(ensure_codex_hooks("model = \"x\"\n[features]\nweb = true\n"));
  EXPECT_EQ(table["model"].value<std::string>(), "x");
  EXPECT_EQ(table["features"]["codex_hooks"].value<bool>(), true);
  EXPECT_EQ(table["features"]["web"].value<bool>(), true);
}

TEST(TomlBlockTest, AppendPutsTheBlockLastAfterOneEmptyLine) {
  // White space at the end is dropped before the block is added, so repeated appends can't pile up
  // empty lines. If nothing else remains, the block starts the text with no empty line before it.
  EXPECT_EQ(append_block("a = 1\n\n\n  ", "B"), "a = 1\n\nB\n");
  EXPECT_EQ(append_block(" \n", "B"), "B\n");
}

}  // namespace
}  // namespace quorvane::core::toml_block
