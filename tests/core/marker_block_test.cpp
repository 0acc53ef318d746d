#include "core/marker_block.h"

#include <gtest/gtest.h>

namespace quorvane::marker_block {
namespace {

TEST(MarkerBlockTest, StripRemovesEveryBlockAndNormalisesLineEnds) {
  struct Case {
    std::string text;
    std::string stripped;
    bool has;
  };
  const Case cases[] = {
      {"notes\r\n  <!-- quorvane-managed-start v=1 project=p -->\r\nx\r\n<!-- quorvane-managed-end -->\r\nafter", "notes\nafter\n",
       true},
      {"a\n<!-- quorvane-managed-start -->\nb\n<!-- quorvane-managed-end -->\nc\n<!-- quorvane-managed-start -->\nd\n"
       "  <!-- quorvane-managed-end -->  \ne\n",
       "a\nc\ne\n", true},
      {"before\n<!-- quorvane-managed-start -->\nno end\nmore\n", "before\n", true},
      {"plain\r\ntext", "plain\ntext\n", false},
      {"a\n\n", "a\n", false},
      {"<!-- quorvane-managed-start -->\n<!-- quorvane-managed-end -->\n", "", true},
      {"a\r\r\r\nb\rc\r\n", "a\nb\rc\n", false},  // a run of CR before LF goes whole; a lone CR stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_blocks(c.text), c.stripped);
    EXPECT_EQ(has_block(c.text), c.has);
  }
}

// The first install writes what every later one writes, whatever line ends the user had.
TEST(MarkerBlockTest, ReinstallingWritesTheSameBytes) {
  constexpr std::string_view kBlock = "<!-- quorvane-managed-start v=1 -->\nrules\n<!-- quorvane-managed-end -->";
  for (std::string_view text : {"notes\r\r\n\r\nmore\r\n", "a\rb\n\n\n", "", "x"}) {
    const std::string first = append_block(strip_blocks(text), kBlock);
    EXPECT_EQ(append_block(strip_blocks(first), kBlock), first) << text;
  }
}

TEST(MarkerBlockTest, AppendPutsTheBlockLast) {
  EXPECT_EQ(append_block("my notes\n\n\n", "<!-- b -->"), "my notes\n\n<!-- b -->\n");
  EXPECT_EQ(append_block("", "<!-- b -->"), "<!-- b -->\n");
}

}  // namespace
}  // namespace quorvane::marker_block
