// What an uninstall hands back: the user's own bytes when what is left says what they had, no
// file and no folder where the application made them, and no write where nothing changed.
#include "integrations/originals.h"

#include <sys/stat.h>

#include "core/dirs.h"
#include "project_fixture.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::originals {
namespace {

using test::ProjectDir;
using core::project_file::Privacy;

class OriginalsTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  ProjectDir p;
  core::project_file::Root root = p.opened();

  // A stamp that tells whether a file was written since.
  ino_t inode(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::stat(p.at(relative).c_str(), &info), 0) << relative;
    return info.st_ino;
  }
};

TEST_F(OriginalsTest, TheUsersFileComesBackByteForByte) {
  struct Case {
    std::string relative;
    std::string original;
    std::string installed;
    std::string left;  // what is left once the application's content is out
    Kind kind;
  };
  const Case cases[] = {
      // Another key order and indentation, and an empty "hooks" object the emitter adds.
      {".gemini/settings.json", "{ \"theme\": \"Dracula\",\n    \"a\": [1] }", "{\"a\":[1],\"hooks\":{\"X\":[1]},\"theme\":\"Dracula\"}",
       "{\n  \"a\": [\n    1\n  ],\n  \"hooks\": {},\n  \"theme\": \"Dracula\"\n}", Kind::Json},
      // CR LF, no final line end, a run of blank lines.
      {".gitignore", "node_modules/\r\n\r\n\r\n*.log", "node_modules/\n\n*.log\n# quorvane-managed\n.mcp.json\n",
       "node_modules/\n\n*.log\n", Kind::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    p.put(c.relative, c.original);
    auto written = write("p1", root, c.relative, c.installed, c.kind, Privacy::Shared);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(*written);
    EXPECT_EQ(p.text(c.relative), c.installed);
    auto finished = finish("p1", root, c.relative, c.left, c.kind, Privacy::Shared);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_TRUE(*finished);
    EXPECT_EQ(p.text(c.relative), c.original);
    // The record went with it: a second finish writes what it is given.
    EXPECT_FALSE(recorded("p1", root, c.relative));
  }
}

TEST_F(OriginalsTest, WhatTheApplicationCreatedGoesWithItsFoldersAndTheUsersChangesStay) {
  ASSERT_TRUE(write("p1", root, ".cursor/rules/quorvane.mdc", "---\nx\n---\nblock\n", Kind::Text, Privacy::Shared));
  ASSERT_TRUE(write("p1", root, ".codex/hooks.json", "{\"hooks\":{\"Stop\":[1]}}", Kind::Json, Privacy::Shared));
  // The user adds a file of their own beside ours: that folder stays.
  p.put(".codex/config.toml", "model = \"x\"\n");
  auto rules = finish("p1", root, ".cursor/rules/quorvane.mdc", "\n", Kind::Text, Privacy::Shared);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(*rules);
  EXPECT_FALSE(p.exists(".cursor/rules/quorvane.mdc"));
  auto hooks = finish("p1", root, ".codex/hooks.json", "{\"hooks\":{}}", Kind::Json, Privacy::Shared);
  ASSERT_TRUE(hooks);
  EXPECT_FALSE(p.exists(".codex/hooks.json"));
  sweep_folders("p1", root);
  EXPECT_FALSE(p.exists(".cursor"));
  EXPECT_TRUE(p.exists(".codex/config.toml"));

  // A file the user changed meanwhile keeps the change: what is left is written.
  p.put(".claude/settings.json", "{\"model\":\"a\"}");
  ASSERT_TRUE(write("p1", root, ".claude/settings.json", "{\"hooks\":{\"S\":[1]},\"model\":\"a\"}", Kind::Json,
                    Privacy::Shared));
  auto changed = finish("p1", root, ".claude/settings.json", "{\"hooks\":{},\"model\":\"b\"}", Kind::Json, Privacy::Shared);
  ASSERT_TRUE(changed);
  EXPECT_EQ(p.text(".claude/settings.json"), "{\"hooks\":{},\"model\":\"b\"}");
}

TEST_F(OriginalsTest, AWriteThatChangesNothingWritesNothingAndTheFirstStateIsKept) {
  p.put(".cursor/hooks.json", "{\n    \"version\": 1,\n    \"hooks\": {}\n}");
  const ino_t before = inode(".cursor/hooks.json");
  // The same value in another form: the user's formatting stays.
  auto same = write("p1", root, ".cursor/hooks.json", "{\"hooks\":{},\"version\":1}", Kind::Json, Privacy::Shared);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(inode(".cursor/hooks.json"), before);
  // The state is recorded all the same: the uninstall must know the file said this before.
  auto kept = recorded("p1", root, ".cursor/hooks.json");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "{\n    \"version\": 1,\n    \"hooks\": {}\n}");

  ASSERT_TRUE(write("p1", root, ".cursor/hooks.json", "{\"hooks\":{\"stop\":[1]},\"version\":1}", Kind::Json, Privacy::Shared));
  ASSERT_TRUE(write("p1", root, ".cursor/hooks.json", "{\"hooks\":{\"stop\":[2]},\"version\":1}", Kind::Json, Privacy::Shared));
  auto first = recorded("p1", root, ".cursor/hooks.json");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{\n    \"version\": 1,\n    \"hooks\": {}\n}");
  // Another project's record is its own.
  EXPECT_FALSE(recorded("p2", root, ".cursor/hooks.json"));
}

// A ledger that is there but cannot be read may hold first states recorded before: it is
// neither written over nor removed, and the agents' files are written all the same.
TEST_F(OriginalsTest, ALedgerThatCannotBeReadIsLeftAsItIs) {
  auto data = core::dirs::app_data_dir();
  ASSERT_TRUE(data);
  const std::filesystem::path ledger = *data / "originals" / "p1.json";
  std::filesystem::create_directories(ledger.parent_path());
  // Every read of the process's own memory at address 0 fails (EIO), as a failing disk would.
  std::filesystem::create_symlink("/proc/self/mem", ledger);

  p.put(".claude/settings.json", "{\"model\":\"a\"}");
  auto written = write("p1", root, ".claude/settings.json", "{\"hooks\":{\"S\":[1]},\"model\":\"a\"}", Kind::Json,
                       Privacy::Shared);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(*written);
  ASSERT_TRUE(write("p1", root, ".cursor/rules/quorvane.mdc", "---\nx\n---\n", Kind::Text, Privacy::Shared));
  EXPECT_FALSE(recorded("p1", root, ".claude/settings.json"));

  // With no record to go by, what is left is written as it is given.
  auto finished = finish("p1", root, ".claude/settings.json", "{\"hooks\":{},\"model\":\"a\"}", Kind::Json, Privacy::Shared);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(p.text(".claude/settings.json"), "{\"hooks\":{},\"model\":\"a\"}");
  sweep_folders("p1", root);
  EXPECT_TRUE(std::filesystem::is_symlink(ledger));
  EXPECT_EQ(std::filesystem::read_symlink(ledger), "/proc/self/mem");
}

TEST_F(OriginalsTest, NothingLeftIsJudgedByItsContent) {
  EXPECT_TRUE(holds_nothing(" \n", Kind::Text));
  EXPECT_FALSE(holds_nothing("# notes\n", Kind::Text));
  EXPECT_TRUE(holds_nothing("{\"version\":1,\"hooks\":{\"stop\":[]},\"mcpServers\":{}}", Kind::Json));
  EXPECT_FALSE(holds_nothing("{\"hooks\":{\"stop\":[1]}}", Kind::Json));
  EXPECT_FALSE(holds_nothing("{\"theme\":\"x\"}", Kind::Json));
  EXPECT_FALSE(holds_nothing("[]", Kind::Json));
  EXPECT_TRUE(same_content("a\r\n\r\n\r\nb  \n", "a\n\nb", Kind::Text));
  EXPECT_FALSE(same_content("a\nb\n", "b\na\n", Kind::Text));
  EXPECT_FALSE(same_content("{\"a\":1}", "{\"a\":2}", Kind::Json));
}

}  // namespace
}  // namespace quorvane::integrations::originals
