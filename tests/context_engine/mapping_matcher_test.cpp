#include "context_engine/mapping_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "context_engine/graph_snapshot_cache.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/schema.h"

namespace quorvane::context_engine::mapping_matcher {
namespace {

// One matcher per pattern: whether it matches the path, by the compiled set (even a bucket of
// one pattern compiled).
bool set_matches(const std::string& pattern, const std::string& path) {
  auto matcher = MappingMatcher::build({{pattern, "n"}}, nullptr, 0);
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
  // Every bucket compiled, then small buckets left to the rule as a project's matcher has them.
  auto compiled = MappingMatcher::build(mappings, nullptr, 0);
  auto mixed = MappingMatcher::build(mappings);
  EXPECT_EQ(compiled->stats().in_small_buckets, 0u);
  EXPECT_GT(mixed->stats().in_small_buckets, 0u);
  EXPECT_GT(mixed->stats().compiled, 0u);
  for (int i = 0; i < 400; ++i) {
    const std::string path = text(path_chars, 8);
    std::vector<std::string> expected;
    for (const auto& mapping : mappings) {
      if (db::file_mapping::glob_matches(mapping.glob_pattern, path)) expected.push_back(mapping.context_node_id);
    }
    EXPECT_EQ(compiled->node_ids_for(path), expected) << "path '" << path << "'";
    EXPECT_EQ(mixed->node_ids_for(path), expected) << "path '" << path << "'";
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

// A monorepo's worth of mappings: every pattern shape the buckets tell apart (leading literal
// segments, fixed last segments, extensions, "*" and "**" anywhere, backslashes, no "*" at all).
std::string monorepo_pattern(std::mt19937& random) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + random() % options.size()));
  };
  const std::string pkg = "pkg" + std::to_string(random() % 400);
  const std::string mod = "mod" + std::to_string(random() % 60);
  const std::string ext = pick({".ts", ".tsx", ".rs", ".md", ".json", ".config.ts", ".d.ts"});
  std::string pattern;
  switch (random() % 14) {
    case 0: pattern = "packages/" + pkg + "/src/" + mod + "/file" + std::to_string(random() % 50) + ext; break;
    case 1: pattern = "packages/" + pkg + "/**"; break;
    case 2: pattern = "packages/" + pkg + "/src/**/*" + ext; break;
    case 3: pattern = "**/*" + ext; break;
    case 4: pattern = "apps/*/src/" + mod + "/**"; break;
    case 5: pattern = "**/" + mod + "/**"; break;
    case 6: pattern = "docs/**/guide" + std::to_string(random() % 30) + ".md"; break;
    case 7: pattern = "packages/*/" + mod + "*/*"; break;
    case 8: pattern = "**/" + mod + "/index" + ext; break;
    case 9: pattern = "packages/" + pkg + "/" + mod + "/*_test"; break;
    case 10: pattern = pick({"**", "*", "*/*", "**/", "*.md", "Makefile", "**/Makefile", "a**b/**"}); break;
    case 11: pattern = "packages\\" + pkg + "\\**\\*" + ext; break;
    case 12: pattern = "packages/" + pkg + "/src/" + mod + "/**/test/*"; break;
    default: pattern = "src/" + mod + "/**/" + pick({"*.spec", "x*y", "*"}) + ext; break;
  }
  return pattern;
}

std::string monorepo_path(std::mt19937& random) {
  std::string path = std::string(random() % 5 == 0 ? "apps/app" : "packages/pkg") + std::to_string(random() % 400);
  const int depth = static_cast<int>(random() % 5);
  for (int i = 0; i < depth; ++i) {
    path += random() % 3 == 0 ? "/src" : "/mod" + std::to_string(random() % 60);
    if (random() % 9 == 0) path += "_test";
  }
  switch (random() % 6) {
    case 0: path += "/index.ts"; break;
    case 1: path += "/file" + std::to_string(random() % 50) + ".config.ts"; break;
    case 2: path += "/Makefile"; break;
    case 3: path += "/guide" + std::to_string(random() % 30) + ".md"; break;
    case 4: path += "/x" + std::to_string(random() % 9) + "y.spec.rs"; break;
    default: path += "/file" + std::to_string(random() % 50) + ".ts"; break;
  }
  if (random() % 7 == 0) std::replace(path.begin(), path.end(), '/', '\\');
  if (random() % 11 == 0) path = "docs/" + path;
  return path;
}

TEST(MappingMatcherTest, AHundredThousandMappingsAnswerFromCompiledSetsAsTheRuleDoes) {
  std::mt19937 random(44);
  std::vector<Mapping> mappings;
  for (int i = 0; i < 100000; ++i) mappings.push_back({monorepo_pattern(random), "n" + std::to_string(i % 9000)});
  auto matcher = MappingMatcher::build(mappings);
  const auto stats = matcher->stats();
  EXPECT_EQ(stats.one_by_one, 0u);
  EXPECT_GT(stats.sets, 100u);
  EXPECT_GT(stats.literal, 0u);
  std::size_t matched = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string path = monorepo_path(random);
    std::vector<std::size_t> expected;
    for (std::size_t m = 0; m < mappings.size(); ++m) {
      if (db::file_mapping::glob_matches(mappings[m].glob_pattern, path)) expected.push_back(m);
    }
    matched += expected.size();
    EXPECT_EQ(matcher->matching(path), expected) << "path '" << path << "'";
  }
  EXPECT_GT(matched, 60u);  // the table exercises real matches, not only misses
  EXPECT_EQ(matcher->stats().runtime_fallbacks, 0u);
}

TEST(MappingMatcherTest, ARebuildCompilesOnlyTheSetsItsChangesFallIn) {
  std::mt19937 random(7);
  std::vector<Mapping> mappings;
  for (int i = 0; i < 20000; ++i) mappings.push_back({monorepo_pattern(random), "n" + std::to_string(i)});
  auto first = MappingMatcher::build(mappings);
  EXPECT_EQ(first->stats().reused_sets, 0u);
  mappings.erase(mappings.begin() + 5);
  mappings.push_back({"packages/pkg7/src/**/*.rs", "new"});
  auto second = MappingMatcher::build(mappings, first.get());
  const auto stats = second->stats();
  EXPECT_GE(stats.reused_sets + 2, stats.sets);
  EXPECT_GT(stats.reused_sets, 0u);
  EXPECT_EQ(second->node_ids_for("packages/pkg7/src/a/b.rs").back(), "new");
  for (int i = 0; i < 20; ++i) {
    const std::string path = monorepo_path(random);
    std::vector<std::string> expected;
    for (const auto& mapping : mappings) {
      if (db::file_mapping::glob_matches(mapping.glob_pattern, path) &&
          std::find(expected.begin(), expected.end(), mapping.context_node_id) == expected.end()) {
        expected.push_back(mapping.context_node_id);
      }
    }
    EXPECT_EQ(second->node_ids_for(path), expected) << "path '" << path << "'";
  }
}

class GoverningNodesTest : public testing::GraphTest {
 protected:
  // The cache is keyed by project id: a build an earlier test queued for its own "p1" would
  // replace what this test holds if it finished midway.
  static void settle_earlier_builds() {
    graph_snapshot::wait_for_builds();
    wait_for_background_builds();
  }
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
  // One mapping more than the cold-build limit: "bulk" governs src/m<n>/** for each n below the
  // limit, all made at one instant, and "late" src/**, made after them.
  void seed_past_cold_build_limit() {
    auto bulk = node("bulk");
    ASSERT_TRUE(conn.execute(
        "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < ?2) "
        "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id, created_at) "
        "SELECT printf('m%06d', n), 'p1', printf('src/m%d/**', n), ?1, '2020-01-01T00:00:00.000Z' FROM i",
        bulk.id, static_cast<int64_t>(kColdBuildLimit)));
    map(node("late"), "src/**");
  }
  // What governs a few paths of that project.
  struct Case {
    std::string path;
    std::vector<std::string> names;
  };
  inline static const std::vector<Case> kPastLimitCases = {
      {"src/m7/a.ts", {"bulk", "late"}},
      {"src/m19999/deep/b.rs", {"bulk", "late"}},
      {"src/m20000/a.ts", {"late"}},
      {"lib/m7/a.ts", {}},
  };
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

// Held matchers go once idle, unless a copy of the graph still uses them (keeping the cache's
// entry then costs nothing, and the database path keeps answering from it).
TEST_F(GoverningNodesTest, IdleMatchersGoUnlessSomethingElseHoldsThem) {
  auto here = node("here");
  map(here, "src/**");
  auto there = node("there", "p2");
  map(there, "lib/**", "p2");
  auto held = matcher_for(conn, "p1");
  ASSERT_TRUE(held) << held.error();
  std::weak_ptr<const MappingMatcher> unheld;
  {
    auto built = matcher_for(conn, "p2");
    ASSERT_TRUE(built) << built.error();
    unheld = *built;
  }
  const auto now = std::chrono::steady_clock::now();
  release_unused(now - std::chrono::hours(1));  // both used since
  EXPECT_FALSE(unheld.expired());
  release_unused(now + std::chrono::hours(1));
  EXPECT_TRUE(unheld.expired());
  auto again = matcher_for(conn, "p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *held);
  EXPECT_EQ(governing("lib/x", "p2"), (std::vector<std::string>{"there"}));  // built again on need
}

// A project past the cold-build limit is answered by the rule while nothing current is held;
// what that call read is then compiled off the request path, so the calls that follow no longer
// test every stored pattern one by one (a tenfold project cost a hundredfold per call).
TEST_F(GoverningNodesTest, ALargeProjectsMatcherIsBuiltOffTheRequestPathAndHeldForTheNextCalls) {
  ASSERT_NO_FATAL_FAILURE(seed_past_cold_build_limit());
  const std::size_t stored = kColdBuildLimit + 1;
  EXPECT_EQ(held_matcher(conn, "p1"), nullptr);

  for (const auto& c : kPastLimitCases) EXPECT_EQ(governing(c.path), c.names) << c.path;  // by the rule
  wait_for_background_builds();
  auto held = held_matcher(conn, "p1");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->size(), stored);
  for (const auto& c : kPastLimitCases) EXPECT_EQ(governing(c.path), c.names) << c.path;  // by the held matcher
  EXPECT_EQ(held_matcher(conn, "p1"), held);

  // A change moves the stamp: the rule answers with it at once, and the next build holds it too.
  auto newer = node("newer");
  map(newer, "lib/**");
  EXPECT_EQ(held_matcher(conn, "p1"), nullptr);
  EXPECT_EQ(governing("lib/m7/a.ts"), (std::vector<std::string>{"newer"}));
  wait_for_background_builds();
  auto rebuilt = held_matcher(conn, "p1");
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->size(), stored + 1);
  EXPECT_EQ(governing("lib/m7/a.ts"), (std::vector<std::string>{"newer"}));
}

// A matcher let go for being idle leaves its index: the calls that follow answer what the rule
// answers over every stored mapping, oldest mapping first, without compiling a matcher again;
// a change of the mappings (a new stamp) sets the index aside.
TEST_F(GoverningNodesTest, AMatcherLetGoIdleLeavesAnIndexThatAnswersAsTheRuleDoes) {
  settle_earlier_builds();
  auto feature = node("feature");
  auto tests = node("tests");
  auto proto = node("proto");
  auto exact = node("exact");
  auto broad = node("broad");
  map(exact, "src/app/main.rs");
  map(feature, "src/app/**");
  map(tests, "tests/app/*.rs");
  map(proto, "**/gen/*.proto");
  map(exact, "src\\app\\win.rs");
  map(broad, "src/*/lib.rs");
  map(broad, "**");
  map(feature, "docs/app/r1/**/*.md");

  const std::vector<Case> cases = {
      {"src/app/main.rs", {"exact", "feature", "broad"}},
      {"src\\app\\main.rs", {"exact", "feature", "broad"}},
      {"src/app/win.rs", {"feature", "exact", "broad"}},
      {"src/app/lib.rs", {"feature", "broad"}},
      {"src/other/lib.rs", {"broad"}},
      {"tests/app/a.rs", {"tests", "broad"}},
      {"tests/app/deep/a.rs", {"broad"}},
      {"x/y/gen/a.proto", {"proto", "broad"}},
      {"gen/a.proto", {"proto", "broad"}},
      {"docs/app/r1/a/b/c.md", {"broad", "feature"}},
      {"docs/app/r1/c.txt", {"broad"}},
  };
  for (const auto& c : cases) EXPECT_EQ(governing(c.path), c.names) << "matcher: " << c.path;
  ASSERT_NE(held_matcher(conn, "p1"), nullptr);
  EXPECT_EQ(held_index_bytes(conn, "p1"), std::nullopt);  // the matcher itself is held

  EXPECT_TRUE(release_unused(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(held_matcher(conn, "p1"), nullptr);
  ASSERT_TRUE(held_index_bytes(conn, "p1"));
  for (const auto& c : cases) EXPECT_EQ(governing(c.path), c.names) << "index: " << c.path;
  wait_for_background_builds();
  EXPECT_EQ(held_matcher(conn, "p1"), nullptr);  // answered without compiling anything
  EXPECT_TRUE(held_index_bytes(conn, "p1"));

  // A mapping written behind the cache's back moves the stamp: the index no longer answers.
  ASSERT_TRUE(conn.execute("UPDATE file_mapping SET glob_pattern = 'gen/*.proto' WHERE context_node_id = ?1",
                           proto.id));
  EXPECT_EQ(governing("x/y/gen/a.proto"), (std::vector<std::string>{"broad"}));
  EXPECT_EQ(governing("gen/a.proto"), (std::vector<std::string>{"proto", "broad"}));
  EXPECT_EQ(held_index_bytes(conn, "p1"), std::nullopt);
}

// The same for a project past the cold-build limit, whose database path would otherwise read and
// test every stored pattern and compile them all again after each idle spell; what stays of its
// matcher is a few dozen bytes a mapping.
TEST_F(GoverningNodesTest, ALargeProjectsIdleIndexAnswersWithoutReadingEveryMapping) {
  settle_earlier_builds();
  ASSERT_NO_FATAL_FAILURE(seed_past_cold_build_limit());
  const std::size_t stored = kColdBuildLimit + 1;
  (void)governing("src/m1/a.ts");
  wait_for_background_builds();
  auto held = held_matcher(conn, "p1");
  ASSERT_NE(held, nullptr);
  const std::size_t matcher_bytes = held->stats().approximate_bytes;
  held.reset();

  EXPECT_TRUE(release_unused(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  auto kept = held_index_bytes(conn, "p1");
  ASSERT_TRUE(kept);
  EXPECT_LE(*kept, stored * 40);
  EXPECT_LT(*kept * 4, matcher_bytes);

  for (const auto& c : kPastLimitCases) EXPECT_EQ(governing(c.path), c.names) << c.path;
  wait_for_background_builds();
  EXPECT_EQ(held_matcher(conn, "p1"), nullptr);  // nothing read in full to be compiled
  EXPECT_EQ(held_index_bytes(conn, "p1"), kept);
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
