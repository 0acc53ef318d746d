// Batched node reads for id lists of every length around the statement shapes they use (powers
// of two, up to one batch and past it), with missing ids, repeated ids and another project's
// nodes, checked against reading the nodes one by one.
#include "context_engine/node_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/graph_fixture.h"

namespace quorvane::context_engine::node_batch {
namespace {

class NodeBatchReadTest : public quorvane::testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    for (int i = 0; i < 300; ++i) {
      ids.push_back(node("n" + std::to_string(i), i % 7 == 0 ? "p2" : "p1", "project", "", "rule",
                         "content " + std::to_string(i))
                        .id);
    }
  }

  std::vector<std::string> ids;
};

TEST_F(NodeBatchReadTest, EveryCountReadsExactlyTheExistingNodesAsOneByOneReadsDo) {
  struct Case {
    std::size_t count;   // of the created ids, from the first
    bool with_missing;   // one id that names no node, in the middle
    bool with_repeat;    // the first id once more, at the end
  };
  // In this order: a shorter list after a longer one of the same shape must not read the
  // longer one's ids.
  const std::vector<Case> cases = {
      {0, false, false},  {1, false, false}, {2, false, false},  {3, false, false}, {3, true, false},
      {5, true, true},    {8, false, false}, {6, false, false},  {9, false, true},   {31, true, false}, {33, false, false},
      {kBatchSize - 1, true, false},         {kBatchSize, false, false},           {kBatchSize + 1, true, true},
      {300, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.count << " ids, missing " << test.with_missing << ", repeat "
                                      << test.with_repeat);
    std::vector<std::string> asked(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(test.count));
    if (test.with_missing) asked.insert(asked.begin() + static_cast<std::ptrdiff_t>(asked.size() / 2), "no-such-node");
    if (test.with_repeat && !asked.empty()) asked.push_back(asked.front());

    auto read = read_nodes(conn, asked);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), test.count);
    for (std::size_t i = 0; i < test.count; ++i) {
      auto found = read->find(ids[i]);
      ASSERT_NE(found, read->end()) << ids[i];
      auto one = db::context_node::get_context_node(conn, ids[i]);
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(found->second.project_id, one->project_id);
      EXPECT_EQ(found->second.name, one->name);
      EXPECT_EQ(found->second.content, one->content);
    }
    EXPECT_FALSE(read->contains("no-such-node"));
  }
}

TEST_F(NodeBatchReadTest, ReadsByRowAnswerWhatAHookHandsOverOfTheNodesReadById) {
  std::vector<int64_t> rows;
  for (const auto& id : ids) {
    auto row = conn.query_optional_int64("SELECT rowid FROM context_node WHERE id = ?1", id);
    ASSERT_TRUE(row && *row) << id;
    rows.push_back(**row);
  }
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kBatchSize + 1, ids.size()}) {
    SCOPED_TRACE(count);
    std::vector<int64_t> asked(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
    asked.push_back(-42);  // no row
    auto by_row = read_nodes_at(conn, asked);
    ASSERT_TRUE(by_row) << by_row.error();
    auto by_id = read_nodes(conn, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count)));
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ(by_row->size(), count);
    EXPECT_FALSE(by_row->contains(-42));
    for (std::size_t i = 0; i < count; ++i) {
      auto found = by_row->find(rows[i]);
      ASSERT_NE(found, by_row->end()) << ids[i];
      const auto& whole = by_id->at(ids[i]);
      EXPECT_EQ(found->second.id, ids[i]);
      EXPECT_EQ(found->second.name, whole.name);
      EXPECT_EQ(found->second.type, whole.type);
      EXPECT_EQ(found->second.content, whole.content);
    }
  }
}

}  // namespace
}  // namespace quorvane::context_engine::node_batch
