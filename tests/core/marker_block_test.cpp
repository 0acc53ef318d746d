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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_blocks(c.text), c.stripped);
    EXPECT_EQ(has_block(c.text), c.has);
  }
}

TEST(MarkerBlockTest, AppendPutsTheBlockLast) {
  EXPECT_EQ(append_block("my notes\n\n\n", "<!-- b -->"), "my notes\n\n<!-- b -->\n");
  EXPECT_EQ(append_block("", "<!-- b -->"), "<!-- b -->\n");
}

}  // namespace
}  // namespace quorvane::marker_block
