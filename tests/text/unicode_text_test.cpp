/*
 * Pins down which code points count as a letter or number, by running one table of cases through
 * is_alphanumeric. The rows sit at the edges of the rule: letters and numbers far from ASCII and a
 * spacing vowel sign pass, while non-spacing marks, symbols, unassigned code points and values
 * beyond the Unicode range fail.
 */
#include "text/unicode_text.h"

#include <gtest/gtest.h>

namespace quorvane::text::unicode_text {
namespace {

struct Case {
  const char* label;
  char32_t code_point;
  bool alphanumeric;
};

TEST(UnicodeTextTest, LetterOrNumberIsOneRule) {
  const Case cases[] = {
      {"an ASCII letter", U'a', true},
      {"an ASCII capital", U'Z', true},
      {"an ASCII digit", U'7', true},
      {"an underscore", U'_', false},
      {"a blank", U' ', false},
      {"a hyphen", U'-', false},
      {"a letter with a diacritic", U'\u00E9', true},
      {"a CJK ideograph", U'\u540D', true},
      {"a modifier letter", U'\u02B0', true},
      {"a superscript two (other number)", U'\u00B2', true},
      {"a Roman numeral (letter number)", U'\u2160', true},
      {"an Arabic-Indic digit", U'\u0663', true},
      {"a spacing vowel sign", U'\u093E', true},
      {"a combining acute accent (non-spacing)", U'\u0301', false},
      {"a virama (non-spacing)", U'\u094D', false},
      {"a currency sign", U'\u20AC', false},
      {"an emoji", U'\U0001F600', false},
      {"an unassigned code point", U'\U000E0080', false},
      {"a value past the last code point", static_cast<char32_t>(0x110000), false},
      {"an invalid byte's marker", static_cast<char32_t>(-1), false},
  };
  // EXPECT lets the loop go on after a wrong row, and the label tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.code_point), c.alphanumeric) << c.label;
}

}  // namespace
}  // namespace quorvane::text::unicode_text
