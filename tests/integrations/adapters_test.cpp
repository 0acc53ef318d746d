#include "integrations/adapters.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::integrations::adapters {
namespace {

// Each agent's unit counts what that agent counts: Claude Code a JavaScript string's length
// (a character outside the basic plane is two), Codex bytes, Gemini CLI bytes once "<" and ">"
// are written as entities. A byte that begins no character counts as the U+FFFD put in its place.
TEST(HookBudgetTest, EachUnitCountsWhatItsAgentCounts) {
  struct Case {
    std::string label;
    std::string text;
    std::size_t utf16;
    std::size_t utf8;
    std::size_t escaped;
  };
  const Case cases[] = {
      {"ascii", "abc", 3, 3, 3},
      {"two-byte", "\xC3\xA9", 1, 2, 2},
      {"three-byte", "\xE6\x97\xA5", 1, 3, 3},
      {"four-byte", "\xF0\x9F\x98\x80", 2, 4, 4},
      {"angle brackets", "<a>", 3, 3, 9},
      {"a stray continuation byte", "a\x80", 2, 4, 4},
      {"a cut three-byte character", "\xE6\x97", 2, 6, 6},
      {"empty", "", 0, 0, 0},
      // Longer texts are counted eight bytes at a time while those are plain: what follows a
      // run of them, or sits inside one, is counted as it is alone.
      {"sixteen plain bytes", "abcdefghijklmnop", 16, 16, 16},
      {"a bracket in the second eight", "abcdefghij<lmnop", 16, 16, 19},
      {"a bracket last of the first eight", "abcdefg>ijklmnopq", 17, 17, 20},
      {"a character across the eighth byte", "abcdefg\xC3\xA9hijklmno", 16, 17, 17},
      {"a character outside the basic plane after a run", "abcdefgh\xF0\x9F\x98\x80" "abcdefgh", 18, 20, 20},
      {"a cut character ends a run", "abcdefghijklmnop\xE6\x97", 18, 22, 22},
      {"brackets in both eights and after", "<bcdefg>ijklmno<>q<", 19, 19, 34},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_size(TextUnit::Utf16, c.text), c.utf16) << c.label;
    EXPECT_EQ(text_size(TextUnit::Utf8, c.text), c.utf8) << c.label;
    EXPECT_EQ(text_size(TextUnit::Utf8Escaped, c.text), c.escaped) << c.label;
    // All three at once, in one pass, as a size kept for any agent is measured.
    const auto sizes = text_sizes(c.text);
    EXPECT_EQ(sizes[static_cast<std::size_t>(TextUnit::Utf16)], c.utf16) << c.label;
    EXPECT_EQ(sizes[static_cast<std::size_t>(TextUnit::Utf8)], c.utf8) << c.label;
    EXPECT_EQ(sizes[static_cast<std::size_t>(TextUnit::Utf8Escaped)], c.escaped) << c.label;
  }
}

TEST(HookBudgetTest, APrefixNeverSplitsACharacterAndStaysWithinTheLimit) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80<b";
  struct Case {
    TextUnit unit;
    std::size_t limit;
    std::size_t bytes;
  };
  const Case cases[] = {
      {TextUnit::Utf16, 1, 1},  {TextUnit::Utf16, 2, 3},  {TextUnit::Utf16, 3, 3},  {TextUnit::Utf16, 4, 7},
      {TextUnit::Utf8, 2, 1},   {TextUnit::Utf8, 3, 3},   {TextUnit::Utf8, 6, 3},   {TextUnit::Utf8, 7, 7},
      {TextUnit::Utf8Escaped, 10, 7}, {TextUnit::Utf8Escaped, 11, 8}, {TextUnit::Utf8Escaped, 100, text.size()},
      {TextUnit::Utf16, 0, 0},
  };
  for (const auto& c : cases) {
    const std::size_t kept = prefix_within(c.unit, text, c.limit);
    EXPECT_EQ(kept, c.bytes) << static_cast<int>(c.unit) << " " << c.limit;
    EXPECT_LE(text_size(c.unit, text.substr(0, kept)), c.limit);
  }
}

}  // namespace
}  // namespace quorvane::integrations::adapters
