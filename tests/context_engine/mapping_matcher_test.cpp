#include "context_engine/mapping_matcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/schema.h"

namespace quorvane::context_engine::mapping_matcher {
namespace {

// One matcher per pattern: whether it matches the path, by the compiled set.
bool set_matches(const std::string& pattern, const std::string& path) {
  auto matcher = MappingMatcher::build({{pattern, "n"}});
  return !matcher->node_ids_for(path).empty();
}

TEST(MappingMatcherTest, AgreesWithTheGlobRuleOnItsEdges) {
  const std::vector<std::string> patterns = {
      "src/auth/**", "**", "**/*.ts", "src/**/test/*", "*", "*/x", "a/*/b", "a/**/b", "a/**/**/b", "**/",
      "", "a//b", "a/", "/a", "a\\b", "src\\**\\*.ts", "*.ts", "a*b*c", "***", "a**", "**a", "x.y",
      "(a)+[b]{1}?", "a^$|.b", "caf\xc3\xa9/*", "bad\xff/**", "a b/c",
  };
  const std::vector<std::string> paths = {
      "", "a", "a/b", "a/x/b", "a/x/y/b", "a//b", "a/", "/a", "a\\b", "src/auth/login.ts", "src/auth",
      "src/authz/x", "src\\auth\\deep\\x.ts", "src/x/test/y", "src/test/y", "src/x/test/y/z", "x.ts", "d/x.ts",
      ".ts", "abc", "aXbYc", "ac", "b/x", "x.y", "xzy", "(a)+[b]{1}?", "a^$|.b", "ab", "caf\xc3\xa9/menu",
      "bad\xff/x", "a b/c", "a\nb", "x\n/y.ts",
  };
  for (const auto& pattern : patterns) {
    for (const auto& path : paths) {
      EXPECT_EQ(set_matches(pattern, path), db::file_mapping::glob_matches(pattern, path))
          << "pattern '" << pattern << "' path '" << path << "'";
    }
  }
}

TEST(MappingMatcherTest, AgreesWithTheGlobRuleOnGeneratedPatternsAndPaths) {
  // Short texts over the characters that matter to the rule, many of them at once in one set.
  std::mt19937 random(14);
  const std::string pattern_chars = "ab*/\\.";
  const std::string path_chars = "ab/\\.";
  auto text = [&](const std::string& chars, std::size_t max) {
    std::string out(random() % (max + 1), ' ');
    for (auto& c : out) c = chars[random() % chars.size()];
    return out;
  };
  std::vector<Mapping> mappings;
  for (int i = 0; i < 400; ++i) mappings.push_back({text(pattern_chars, 7), std::to_string(i)});
  auto matcher = MappingMatcher::build(mappings);
  for (int i = 0; i < 400; ++i) {
    const std::string path = text(path_chars, 8);
    std::vector<std::string> expected;
    for (const auto& mapping : mappings) {
      if (db::file_mapping::glob_matches(mapping.glob_pattern, path)) expected.push_back(mapping.context_node_id);
    }
    EXPECT_EQ(matcher->node_ids_for(path), expected) << "path '" << path << "'";
  }
}

TEST(MappingMatcherTest, NodesComeOnceInTheOrderOfTheirOldestMatchingMapping) {
  auto matcher = MappingMatcher::build({{"docs/**", "docs"},
                                        {"src/**/*.ts", "typescript"},
                                        {"src/auth/**", "auth"},
                                        {"src/**", "typescript"},
                                        {"**/login.ts", "login"},
                                        {"src/auth/login.ts", "auth"}});
  EXPECT_EQ(matcher->node_ids_for("src/auth/login.ts"), (std::vector<std::string>{"typescript", "auth", "login"}));
  EXPECT_EQ(matcher->node_ids_for("src\\auth\\x.rs"), (std::vector<std::string>{"auth", "typescript"}));
  EXPECT_TRUE(matcher->node_ids_for("README.md").empty());
  EXPECT_TRUE(MappingMatcher::build({})->node_ids_for("anything").empty());
}

class GoverningNodesTest : public testing::GraphTest {
 protected:
  std::vector<std::string> governing(const std::string& path, const std::string& project = "p1") {
    auto nodes = governing_nodes(conn, project, path);
    EXPECT_TRUE(nodes) << nodes.error();
    std::vector<std::string> names;
    if (nodes) {
      for (const auto& n : *nodes) names.push_back(n.name);
    }
    return names;
  }
  std::string map(const db::context_node::ContextNode& n, const std::string& glob, const std::string& project = "p1") {
    // Creation times are kept to the millisecond: mappings made within one would tie and fall
    // back to their random ids, so each waits for the next instant (an update here would hide
    // a missed insert from the test).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto mapping = db::file_mapping::create_file_mapping(conn, project, glob, n.id);
    EXPECT_TRUE(mapping) << mapping.error();
    return mapping ? mapping->id : "";
  }
};

TEST_F(GoverningNodesTest, EveryWriteToTheMappingsIsSeenByTheNextCall) {
  auto auth = node("auth");
  auto api = node("api");
  auto retired = node("retired");
  ASSERT_TRUE(db::context_node::update_context_node(conn, retired.id, {.active = false}));
  const std::string auth_mapping = map(auth, "src/auth/**");
  EXPECT_EQ(governing("src/auth/a.ts"), (std::vector<std::string>{"auth"}));

  map(api, "src/**");
  map(retired, "src/auth/*.ts");
  EXPECT_EQ(governing("src/auth/a.ts"), (std::vector<std::string>{"auth", "api", "retired"}));

  ASSERT_TRUE(db::file_mapping::delete_file_mapping(conn, auth_mapping));
  EXPECT_EQ(governing("src/auth/a.ts"), (std::vector<std::string>{"api", "retired"}));

  // A changed pattern and a changed order, written behind the module's back.
  ASSERT_TRUE(conn.execute("UPDATE file_mapping SET glob_pattern = 'lib/**' WHERE context_node_id = ?1", api.id));
  EXPECT_EQ(governing("src/auth/a.ts"), (std::vector<std::string>{"retired"}));
  EXPECT_EQ(governing("lib/x"), (std::vector<std::string>{"api"}));
  map(auth, "lib/x");
  ASSERT_TRUE(conn.execute("UPDATE file_mapping SET created_at = '2000-01-01T00:00:00.000Z' WHERE context_node_id = ?1",
                           auth.id));
  EXPECT_EQ(governing("lib/x"), (std::vector<std::string>{"auth", "api"}));

  // Deleting a node takes its mappings with it.
  ASSERT_TRUE(db::context_node::delete_context_node(conn, auth.id));
  EXPECT_EQ(governing("lib/x"), (std::vector<std::string>{"api"}));
  // The other project's mappings are its own.
  auto other = node("other", "p2");
  map(other, "lib/**", "p2");
  EXPECT_EQ(governing("lib/x"), (std::vector<std::string>{"api"}));
  EXPECT_EQ(governing("lib/x", "p2"), (std::vector<std::string>{"other"}));
}

TEST_F(GoverningNodesTest, TwoDatabasesWithTheSameProjectIdNeverShareAMatcher) {
  auto here = node("here");
  map(here, "src/**");
  testing::TempDir other_dir;
  auto other = db::Connection::open_read_write((other_dir / "quorvane.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(db::schema::initialize_db(*other));
  ASSERT_TRUE(other->exec(
      "INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g');"
      "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
      "VALUES ('there', 'p1', 'there', 'rule', 'project', 'x');"
      "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('m', 'p1', 'lib/**', 'there');"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(governing("src/a"), (std::vector<std::string>{"here"}));
    auto there = governing_nodes(*other, "p1", "src/a");
    ASSERT_TRUE(there);
    EXPECT_TRUE(there->empty());
    there = governing_nodes(*other, "p1", "lib/a");
    ASSERT_TRUE(there);
    ASSERT_EQ(there->size(), 1u);
    EXPECT_EQ(there->front().id, "there");
  }
}

TEST_F(GoverningNodesTest, ADatabaseWithoutTheStampStillResolves) {
  auto auth = node("auth");
  map(auth, "src/**");
  ASSERT_TRUE(conn.exec(
      "DROP TRIGGER trg_file_mapping_version_insert; DROP TRIGGER trg_file_mapping_version_update; "
      "DROP TRIGGER trg_file_mapping_version_delete; DROP TABLE file_mapping_version;"));
  EXPECT_EQ(governing("src/a"), (std::vector<std::string>{"auth"}));
  ASSERT_TRUE(conn.exec("DELETE FROM file_mapping"));
  EXPECT_TRUE(governing("src/a").empty());
}

}  // namespace
}  // namespace quorvane::context_engine::mapping_matcher
