#include "core/utf8_lossy.h"

#include <gtest/gtest.h>

namespace quorvane::core::utf8 {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kR + "b"},
      {"\xC0\x80", kR + kR},                 // overlong: neither byte starts anything valid
      {"\xED\xA0\x80", kR + kR + kR},        // a surrogate
      {"\xE2\x82" "x", kR + "x"},            // a cut three-byte character is one replacement
      {"\xF0\x9F\x98", kR},                  // cut at the very end
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
}

TEST(Utf8LossyTest, DecoderHoldsACharacterSplitBetweenPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string joined;
  };
  const Case cases[] = {
      {{"caf\xC3", "\xA9!"}, "caf\xC3\xA9!"},
      {{"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {{"a\xC3", "x"}, "a" + kR + "x"},  // the held byte turned out not to start a character
      {{"\xFF", "b"}, kR + "b"},
  };
  for (const auto& c : cases) {
    Utf8LossyDecoder decoder;
    std::string out;
    for (const auto& piece : c.pieces) out += decoder.feed(piece);
    EXPECT_EQ(out, c.joined);
    EXPECT_EQ(decoder.pending(), 0u);
  }
  Utf8LossyDecoder decoder;
  EXPECT_EQ(decoder.feed("ok\xE2\x82"), "ok");
  EXPECT_EQ(decoder.pending(), 2u);
}

TEST(Utf8LossyTest, CountsAndCutsByCharactersNotBytes) {
  const std::string two_byte = "\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_EQ(count_code_points(two_byte), 3u);
  EXPECT_EQ(first_code_points(two_byte, 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_code_points(two_byte, 5), two_byte);
  EXPECT_EQ(first_code_points("abc", 0), "");
}

TEST(Utf8LossyTest, ValidityAtEveryPositionOfLongAsciiRuns) {
  // The check skips ASCII in words: a fault must be found wherever it stands in a word.
  struct Case {
    std::string_view insert;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // an emoji
      {"\xEF\xBF\xBE", true},          // a noncharacter is still UTF-8
      {"\xFF", false},
      {"\x80", false},                 // a lone continuation byte
      {"\xC0\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
      {"\xE2\x82", false},             // cut short
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(at, 'a');
      text += c.insert;
      EXPECT_EQ(is_utf8(text), c.valid) << "at " << at;
      text += std::string(19, 'b');
      EXPECT_EQ(is_utf8(text), c.valid) << "at " << at << " followed by ASCII";
    }
  }
}

}  // namespace
}  // namespace quorvane::core::utf8
