#include "text/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::text::percent {
namespace {

struct Case {
  const char* label;
  std::string encoded;
  bool plus_is_space;
  std::string decoded;
};

TEST(PercentDecodeTest, EscapesAndPlusSigns) {
  const Case cases[] = {
      {"plain text", "abc", true, "abc"},
      {"an escape of either case", "%2f%2F", false, "//"},
      {"plus as a blank in a form", "a+b", true, "a b"},
      {"plus kept in a path", "a+b", false, "a+b"},
      {"an escaped plus stays a plus", "a%2Bb", true, "a+b"},
      {"UTF-8 bytes", "caf%C3%A9", true, "caf\xC3\xA9"},
      {"a byte that is not UTF-8", "%FF", false, "\xFF"},
      {"a NUL byte", "a%00b", false, std::string("a\0b", 3)},
      {"an escape at the very end", "x%41", false, "xA"},
      {"a cut escape at the end", "x%4", false, "x%4"},
      {"a lone percent sign", "%", false, "%"},
      {"a percent sign before a non-hex digit", "%G1%1g", false, "%G1%1g"},
      {"a percent sign escaped", "100%25", false, "100%"},
      {"no double decoding", "%2541", false, "%41"},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.encoded, c.plus_is_space), c.decoded) << c.label;
}

}  // namespace
}  // namespace quorvane::text::percent
