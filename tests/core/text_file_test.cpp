/*
 * Checks the text helpers: UTF-8 validation, trimming of Unicode white space, and the two file
 * readers, which differ over missing files and invalid bytes.
 */
#include "core/text_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::core::text_file {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TextFileTest, Utf8Validation) {
  // The overlong pair C0 AF would decode to "/", which has a one-byte form, so it must be refused.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xc0\xaf", false},         // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(TextFileTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n 0.1.43 \r\n", "0.1.43"},
      {"\u00a0\u20000.1.43\u3000\u0085", "0.1.43"},
      {"\u200b0.1.43", "\u200b0.1.43"},  // zero width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_whitespace(text), trimmed) << text;
}

TEST(TextFileTest, ReadDistinguishesMissingFromUnreadable) {
  TempDir dir;
  // Only a missing file gives an empty success; a folder under that name is an Io error.
  EXPECT_EQ(*read_if_exists(dir / "missing"), std::nullopt);
  ASSERT_FALSE(read_text(dir / "missing"));
  fs::create_directories(dir / "folder");
  auto folder = read_if_exists(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  std::ofstream(dir / "bad", std::ios::binary) << "\xff";
  // The bytes are returned unchecked here, while `read_text` refuses them as invalid UTF-8.
  EXPECT_TRUE(read_if_exists(dir / "bad"));
  EXPECT_FALSE(read_text(dir / "bad"));
}

}  // namespace
}  // namespace quorvane::core::text_file
