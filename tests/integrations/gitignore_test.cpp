/*
 * Checks the exact bytes of .gitignore after the managed line for .mcp.json is added or removed in
 * a temporary project. Both operations return whether they changed the file, and the marker
 * comment links them: removal takes an entry only when the marker stands directly above it.
 */
#include "integrations/gitignore.h"

#include "project_fixture.h"

namespace quorvane::integrations::gitignore {
namespace {

using test::ProjectDir;

TEST(GitignoreTest, AddsAMarkedLineUnlessSomeLineAlreadyIgnoresTheEntry) {
  struct Case {
    std::optional<std::string> before;
    bool changed;
    std::string after;
  };
  // "node_modules" has no final newline, so one must be added first or the marker would join that
  // line. Spaces around an existing entry do not count as a difference.
  const Case cases[] = {
      {std::nullopt, true, "# quorvane-managed\n.mcp.json\n"},
      {"node_modules", true, "node_modules\n# quorvane-managed\n.mcp.json\n"},
      {"a\n  .mcp.json \nb\n", false, "a\n  .mcp.json \nb\n"},
      {"", true, "# quorvane-managed\n.mcp.json\n"},
  };
  for (const auto& c : cases) {
    ProjectDir p;
    // An absent value means no file at all, unlike "", which creates an empty one whose mode must
    // survive.
    if (c.before) p.put(".gitignore", *c.before);
    if (c.before) {
      ASSERT_EQ(::chmod(p.at(".gitignore").c_str(), 0640), 0);
    }
    auto added = add_line_with_marker(p.opened(), ".mcp.json");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, c.changed);
    EXPECT_EQ(p.text(".gitignore"), c.after);
    // The user's file keeps its mode; a new one is an ordinary shared file.
    EXPECT_EQ(p.mode(".gitignore"), c.before ? 0640u : test::new_shared_mode());
  }
}

TEST(GitignoreTest, RemovesOnlyLinesUnderTheMarkerAndKeepsTheUsersOwn) {
  struct Case {
    std::string name;
    std::string before;
    bool changed;
    std::string after;
  };
  // A rewrite also turns \r\n into \n, while an unchanged file keeps its bytes.
  const Case cases[] = {
      {"managed pair", "a\n# quorvane-managed\n.mcp.json\nb\n", true, "a\nb\n"},
      {"user line stays", ".mcp.json\n# quorvane-managed\n.claude/settings.json\n", false,
       ".mcp.json\n# quorvane-managed\n.claude/settings.json\n"},
      {"user line and managed pair", ".mcp.json\r\n# quorvane-managed\r\n.mcp.json\r\n", true, ".mcp.json\n"},
      {"only the managed pair leaves an empty file", "# quorvane-managed\n.mcp.json\n", true, ""},
      {"no entry", "x\n", false, "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir p;
    p.put(".gitignore", c.before);
    auto removed = remove_marked_line(p.opened(), ".mcp.json");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, c.changed);
    ASSERT_TRUE(p.exists(".gitignore"));
    EXPECT_EQ(p.text(".gitignore"), c.after);
  }
  // With no .gitignore, removal succeeds, reports no change and must not create one.
  ProjectDir missing;
  auto none = remove_marked_line(missing.opened(), ".mcp.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(missing.exists(".gitignore"));
}

TEST(GitignoreTest, AFileThatIsNotUtf8IsNeverReplaced) {
  ProjectDir p;
  // Byte E9 opens a three-byte UTF-8 sequence, but a newline follows, so the text is invalid.
  p.put(".gitignore", "caf\xE9\n");
  auto added = add_line_with_marker(p.opened(), ".mcp.json");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), InstallError::Kind::Io);
  EXPECT_FALSE(remove_marked_line(p.opened(), ".mcp.json"));
  auto bytes = core::text_file::read_if_exists(p.at(".gitignore"));
  EXPECT_EQ(**bytes, "caf\xE9\n");
}

}  // namespace
}  // namespace quorvane::integrations::gitignore
