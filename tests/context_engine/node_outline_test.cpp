/*
 * Pins how Markdown text is cut into addressable sections and fixed-size chunks. Headings of level
 * one and two become sections, each with an id made from the heading's slug and numbered on
 * repetition; section_content then selects bodies by those ids. Several tests run a table of
 * inputs, so a new rule is often one more row. Lengths are counted in characters, and a token
 * estimate is a quarter of them, rounded up.
 */
#include "context_engine/node_outline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::context_engine::node_outline {
namespace {

std::vector<std::string> section_ids(std::string_view content) {
  std::vector<std::string> ids;
  for (const auto& s : section_bodies(content).sections) ids.push_back(s.id);
  return ids;
}

TEST(NodeOutlineTest, SlugsFollowTheCharacterRules) {
  // Each space turns into its own hyphen, so "Step 1 - Setup" gets three in a row: space, hyphen,
  // space. Accented letters are dropped, not transliterated, and no hyphen is left at either end,
  // as in "Setup ##".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello, World!", "hello-world"},   {"API  Design", "api--design"}, {"Café au lait", "caf-au-lait"},
      {"Step 1 - Setup", "step-1---setup"}, {"!!!", ""},                  {"  -Trim me-  ", "trim-me"},
      {"snake_case", "snakecase"},        {"ÜBER uns", "ber-uns"},        {"Setup ##", "setup"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify(text), slug) << text;
}

TEST(NodeOutlineTest, RepeatedSlugsAreNumberedByTheirBaseAlone) {
  EXPECT_EQ(assign_ids({"Overview", "Overview", "Overview"}),
            (std::vector<std::string>{"overview", "overview-2", "overview-3"}));
  // The third heading already slugs to "a-2" and is the first with that base, so it gets no number
  // and shares its id with the second. Callers cannot take ids as unique.
  EXPECT_EQ(assign_ids({"A", "A", "A 2"}), (std::vector<std::string>{"a", "a-2", "a-2"}));
  EXPECT_EQ(assign_ids({"", ""}), (std::vector<std::string>{"", "-2"}));
}

TEST(NodeOutlineTest, HeadingRecognition) {
  struct Case {
    std::string content;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"#Title\n######\n# ", {""}},                          // no space, only hashes: no heading; "# " is one
      {"  ## Indented\n\t# Tabbed\n#\tTab", {"indented", "tabbed"}},
      {"### Details\n#### More\n##### Deep", {}},            // below level 2: body text
      {"# A\n```\n# In fence\n```\n# B", {"a", "b"}},
      {"# A\n``` info\n# Hidden\n# Also hidden", {"a"}},      // a fence never closed hides the rest
      {"## Setup ##", {"setup"}},
      {"# One\r\n## Two\r\n", {"one", "two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(section_ids(c.content), c.ids) << c.content;
  EXPECT_EQ(section_bodies("## Setup ##").sections.at(0).heading, "Setup ##");
}

TEST(NodeOutlineTest, SectionBoundariesDependOnTheNumberOfTitles) {
  // With a single level-one heading, its body stops at the first level-two heading. Level-three
  // lines stay in the body, CRLF becomes LF and the newline at a section's end is dropped.
  const auto lone = section_bodies("intro\r\n# Title\r\nabout\r\n## A\r\na1\r\n### a2\r\n## B\r\nb1\r\n");
  EXPECT_EQ(lone.preamble, "intro");
  ASSERT_EQ(lone.sections.size(), 3u);
  EXPECT_EQ(lone.sections[0].body, "# Title\nabout");
  EXPECT_EQ(lone.sections[1].body, "## A\na1\n### a2");
  EXPECT_EQ(lone.sections[2].body, "## B\nb1");

  // With two level-one headings each runs up to the next one, so "## Sub" appears twice: inside
  // the body of "# One" and as its own section.
  const auto two = section_bodies("# One\none\n## Sub\nsub\n# Two\ntwo");
  EXPECT_EQ(two.preamble, "");
  ASSERT_EQ(two.sections.size(), 3u);
  EXPECT_EQ(two.sections[0].body, "# One\none\n## Sub\nsub");
  EXPECT_EQ(two.sections[1].body, "## Sub\nsub");
  EXPECT_EQ(two.sections[2].body, "# Two\ntwo");

  EXPECT_EQ(section_bodies("just\ntext\n").preamble, "just\ntext");
}

TEST(NodeOutlineTest, OutlineCarriesIdsLevelsAndTokenEstimates) {
  EXPECT_FALSE(extract_outline("no headings\n### deep"));
  auto outline = extract_outline("lead\n# Überblick\nabcdé\n## Overview\n## Overview");
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->first, "lead");
  const std::vector<OutlineSection> expected = {
      {"berblick", "Überblick", 1, 5},  // "# Überblick\nabcdé" is 17 characters
      {"overview", "Overview", 2, 3},
      {"overview-2", "Overview", 2, 3},
  };
  EXPECT_EQ(outline->second, expected);
}

TEST(NodeOutlineTest, SectionContentJoinsInDocumentOrderOrListsTheValidIds) {
  const std::string doc = "# Title\nintro\n## Setup\ns\n## Usage\nu";
  EXPECT_EQ(section_content(doc, {"usage", "setup", "usage"}).value(), "## Setup\ns\n\n## Usage\nu");
  EXPECT_EQ(section_content(doc, {}).value(), "");
  // One unknown id fails the whole request, even next to a valid one, and the error carries every
  // id the document offers.
  auto unknown = section_content(doc, {"setup", "Usage"});  // case matters
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (std::vector<std::string>{"title", "setup", "usage"}));
  auto none = section_content("plain", {"x"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().empty());
}

TEST(NodeOutlineTest, ChunksCountCharactersNotBytes) {
  struct Case {
    std::string content;
    std::size_t index;
    // Empty when the index lies past the last chunk; empty content still has one chunk, at index
    // 0.
    std::optional<std::size_t> count;
    std::size_t chunk_chars;
  };
  // Two bytes per "é" make 16384 bytes but 8192 characters, exactly one full chunk; counting bytes
  // would report two.
  std::string multibyte;
  for (int i = 0; i < 8192; ++i) multibyte += "é";
  const std::vector<Case> cases = {
      {std::string(8192, 'a'), 0, 1, 8192}, {std::string(8193, 'a'), 1, 2, 1}, {std::string(8193, 'a'), 2, {}, 0},
      {"", 0, 1, 0},                       {"", 1, {}, 0},                     {multibyte, 0, 1, 8192},
      {multibyte + "x", 1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    auto chunk = chunk_content(c.content, c.index);
    ASSERT_EQ(chunk.has_value(), c.count.has_value());
    if (!chunk) continue;
    EXPECT_EQ(chunk->second, *c.count);
    EXPECT_EQ(char_count(chunk->first), c.chunk_chars);
  }
  EXPECT_EQ(chunk_content(multibyte + "x", 1)->first, "x");
}

}  // namespace
}  // namespace quorvane::context_engine::node_outline
