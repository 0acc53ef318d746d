/*
 * Checks the map built over context nodes: a list of entries while few enough nodes match, and
 * counted groups by kind and scope level once there are more. The tests build nodes in memory and
 * pass them with a filter to build_map. They read the result both as a struct and as ordered JSON,
 * where the position of the keys is part of what is checked.
 */
#include "context_engine/resolver_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane::context_engine::resolver_map {
namespace {

using db::context_node::ContextNode;

ContextNode make(std::string name, std::string type = "rule", std::string level = "project", bool active = true,
                 std::string content = "body") {
  ContextNode n;
  n.id = "id-" + name;
  n.name = std::move(name);
  n.type = std::move(type);
  n.scope_level = std::move(level);
  n.active = active;
  n.content = std::move(content);
  n.updated_at = "2024-01-01T00:00:00Z";
  return n;
}

// Returns one node more than asked: the inactive extra shows that only active ones count towards
// the limit. Odd indexes are specs and multiples of three are domain nodes, so all four pairs of
// kind and level occur.
std::vector<ContextNode> many(int count) {
  std::vector<ContextNode> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(make(fmt::format("n{:03}", i), i % 2 ? "spec" : "rule", i % 3 ? "feature" : "domain"));
  }
  nodes.push_back(make("retired", "rule", "project", false));
  return nodes;
}

TEST(ResolverMapTest, FullUpToOneHundredFiftyActiveNodesGroupedAbove) {
  auto full = build_map(many(150), {});
  EXPECT_FALSE(full.grouped);
  EXPECT_EQ(full.entries.size(), 150u);  // the inactive node is not listed

  auto grouped = build_map(many(151), {});
  ASSERT_TRUE(grouped.grouped);
  uint64_t total = 0;
  std::vector<std::string> keys;
  for (const auto& g : grouped.groups) {
    total += g.count;
    keys.push_back(g.kind + "/" + g.scope_level);
  }
  EXPECT_EQ(total, 151u);
  EXPECT_EQ(keys, (std::vector<std::string>{"rule/domain", "rule/feature", "spec/domain", "spec/feature"}));
  EXPECT_EQ(grouped.groups[3].filter, "kind=spec&scope_level=feature");

  auto json = nlohmann::ordered_json(grouped);
  EXPECT_EQ(json.begin().key(), "mode");
  EXPECT_EQ(json["mode"], "grouped");
  EXPECT_EQ(json.size(), 2u);

  // The limit applies after the filter: of indexes 0 to 150 the odd ones are specs, which makes 75
  // and brings back the full list.
  auto filtered = build_map(many(151), {.kind = "spec"});
  EXPECT_FALSE(filtered.grouped);
  EXPECT_EQ(filtered.entries.size(), 75u);
}

TEST(ResolverMapTest, EntriesSortByTypeThenNameInByteOrderKeepingCreationOrderForTies) {
  std::vector<ContextNode> nodes = {make("b", "spec"), make("a"), make("B"), make("a", "rule", "domain")};
  // Both "a" nodes would get "id-a" from their name; a distinct id makes the order of the tie
  // visible. Uppercase "B" sorts ahead of "a" by byte value.
  nodes[3].id = "second-a";
  auto map = build_map(nodes, {});
  std::vector<std::string> order;
  for (const auto& e : map.entries) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"id-B", "id-a", "second-a", "id-b"}));
  auto json = nlohmann::ordered_json(map);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json["entries"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "scope_level", "summary", "approx_tokens",
                                            "updated_at"}));
}

TEST(ResolverMapTest, SummariesAndTokenEstimates) {
  const std::string line120(120, 'x');
  struct Case {
    std::string content;
    std::optional<std::string> summary;
    uint64_t tokens;
  };
  // The summary is the first non-blank line, trimmed, while tokens count the whole content: the
  // first row has 24 characters, hence 6. The ellipsis comes on top of the 120 characters kept.
  const std::vector<Case> cases = {
      {"\n  \n\t first text \nsecond", "first text", 6},
      {line120, line120, 30},
      {line120 + "y", line120 + "\u2026", 31},
      {"   \n \t ", std::nullopt, 2},
      {"", std::nullopt, 0},
      {"hello", "hello", 2},
      {"héllo", "héllo", 2},  // characters, not bytes
      {"title\r\nbody", "title", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto map = build_map({make("n", "rule", "project", true, c.content)}, {});
    ASSERT_EQ(map.entries.size(), 1u);
    EXPECT_EQ(map.entries[0].summary, c.summary);
    EXPECT_EQ(map.entries[0].approx_tokens, c.tokens);
  }
  EXPECT_EQ(summarize(std::string(201, 'z'), 200), std::string(200, 'z') + "\u2026");
}

}  // namespace
}  // namespace quorvane::context_engine::resolver_map
