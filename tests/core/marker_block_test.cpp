#include "core/marker_block.h"

#include <gtest/gtest.h>

namespace quorvane::core::marker_block {
namespace {

constexpr std::string_view kBlock = "<!-- quorvane-managed-start v=1 -->\nrules\n<!-- quorvane-managed-end -->";

std::string install(std::string_view text) { return append_block(strip_blocks(text), kBlock); }

TEST(MarkerBlockTest, StripRemovesEveryBlockAndKeepsEveryOtherByte) {
  struct Case {
    std::string text;
    std::string stripped;
    bool has;
  };
  const Case cases[] = {
      {"notes\r\n  <!-- quorvane-managed-start v=1 project=p -->\r\nx\r\n<!-- quorvane-managed-end -->\r\nafter",
       "notes\r\nafter", true},
      {"a\n<!-- quorvane-managed-start -->\nb\n<!-- quorvane-managed-end -->\nc\n<!-- quorvane-managed-start -->\nd\n"
       "  <!-- quorvane-managed-end -->  \ne\n",
       "a\nc\ne\n", true},
      // A block that ends the text takes the one line end before it, the one append_block adds.
      {"before\n<!-- quorvane-managed-start -->\nno end\nmore\n", "before", true},
      {"before\n\n<!-- quorvane-managed-start -->\n<!-- quorvane-managed-end -->", "before\n", true},
      {"plain\r\ntext", "plain\r\ntext", false},
      {"a\n\n", "a\n\n", false},
      {"<!-- quorvane-managed-start -->\n<!-- quorvane-managed-end -->\n", "", true},
      {"a\r\r\r\nb\rc\r\n", "a\r\r\r\nb\rc\r\n", false},
      // A file whose line ends were converted to CR LF since: the CR LF before the block goes too.
      {"a\r\n\r\n<!-- quorvane-managed-start -->\r\nx\r\n<!-- quorvane-managed-end -->\r\n", "a\r\n", true},
      // Marker lines holding a lone CR: before the marker it is white space; inside the line it
      // is a character of the line (a line ends only at LF), so such a line is no end marker.
      {"\r<!-- quorvane-managed-start -->\nb\n<!-- quorvane-managed-end -->\r\r\nc\n\n", "c\n\n", true},
      {"x\r<!-- quorvane-managed-start -->\ny\n", "x\r<!-- quorvane-managed-start -->\ny\n", false},
      {"a\n<!-- quorvane-managed-start\r-->\nb\n<!-- quorvane-managed-end -->\rtail\n\n\n", "a", true},
      {"a\n\n\n<!-- quorvane-managed-start -->\nb\n<!-- quorvane-managed-end -->\r", "a\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_blocks(c.text), c.stripped);
    EXPECT_EQ(has_block(c.text), c.has);
  }
}

// Installing the block and removing it again gives back the user's bytes, whatever the user's
// line ends and however the last line ends.
TEST(MarkerBlockTest, InstallThenUninstallRestoresTheUsersBytes) {
  const std::string_view texts[] = {
      "notes\nmore\n",      // LF
      "notes\r\nmore\r\n",  // CR LF
      "notes\rmore\r",      // lone CR, the last line too
      "notes\nmore",        // no line end after the last line
      "notes\r\r\n",        // a run of CR before the LF
      "notes\n\n\n",        // blank lines at the end
      "<!-- quorvane-managed-end -->\r<!-- quorvane-managed-start\r",  // marker texts parted by lone CRs
      " \t\n",              // white space only
      "\n",
      "\r",
      "",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const std::string installed = install(text);
    EXPECT_TRUE(has_block(installed));
    EXPECT_TRUE(installed.starts_with(text));
    EXPECT_TRUE(installed.ends_with(std::string(kBlock) + "\n"));
    EXPECT_EQ(strip_blocks(installed), text);
    // Reinstalling writes the same bytes as the first install.
    EXPECT_EQ(install(installed), installed);
  }
}

// A text that already holds a block (an earlier install, perhaps edited since) installs to the
// same bytes from the first install on.
TEST(MarkerBlockTest, ReinstallingWritesTheSameBytes) {
  for (std::string_view text :
       {"notes\r\r\n\r\nmore\r\n", "a\rb\n\n\n", "", "x",
        "mine\n<!-- quorvane-managed-start v=0 -->\nold\n<!-- quorvane-managed-end -->\nadded after\r",
        "<!-- quorvane-managed-start -->\nunfinished"}) {
    const std::string first = install(text);
    EXPECT_EQ(install(first), first) << text;
    EXPECT_FALSE(has_block(strip_blocks(first))) << text;
  }
}

TEST(MarkerBlockTest, AppendPutsTheBlockLast) {
  EXPECT_EQ(append_block("my notes\n", "<!-- b -->"), "my notes\n\n<!-- b -->\n");
  EXPECT_EQ(append_block("my notes", "<!-- b -->"), "my notes\n<!-- b -->\n");
  EXPECT_EQ(append_block("", "<!-- b -->"), "<!-- b -->\n");
}

}  // namespace
}  // namespace quorvane::core::marker_block
