#include "core/json_text.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::core::json_text {
namespace {

// The serializer's own text of `text` is the reference: the direct writer must give its bytes.
std::string serialized(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(JsonTextTest, WritesTheSerializersBytesForEveryAsciiText) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain words longer than a word", "plain words longer than a word"},
      {"markdown with quotes, backslashes and line ends", "## Rules\n### A \"b\"\nC:\\path\t\r\n\b\f"},
      {"every ASCII byte, control characters and DEL included", every_ascii},
  };
  // Texts are scanned eight bytes at a time: each byte that matters, at every place within and
  // across words, in texts of every length around a word.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '/'}) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = special;
        cases.emplace_back(fmt::format("byte {:#x} at {} of {}", static_cast<unsigned char>(special), at, length), text);
      }
    }
  }
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(is_ascii(text));
    std::string out = "[";
    append_ascii_string(out, text);
    EXPECT_EQ(out, "[" + serialized(text)) << "appends after what the text already holds";
  }
}

TEST(JsonTextTest, TellsAsciiFromTextWithAHighByteAnywhere) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("\x7f plain text over eight bytes"));
  for (char high : {'\x80', '\xc3', '\xff'}) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = high;
        EXPECT_FALSE(is_ascii(text)) << fmt::format("byte {:#x} at {} of {}", static_cast<unsigned char>(high), at,
                                                    length);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::core::json_text
