#include "db/search.h"

#include <gtest/gtest.h>

#include "db/graph_fixture.h"

namespace quorvane::db::search {
namespace {

using SearchIndexTest = testing::GraphTest;

TEST_F(SearchIndexTest, OneRowPerEntityAndRemoval) {
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Name", "first text"));
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Name", "second text"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts WHERE entity_id = 'n1'"), 1);
  EXPECT_EQ(*conn.query_optional_text("SELECT content FROM specs_fts WHERE entity_id = 'n1'"), "second text");
  ASSERT_TRUE(remove_index(conn, "context_node", "n1"));
  auto again = remove_index(conn, "context_node", "n1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "index entry not found: context_node/n1");
}

}  // namespace
}  // namespace quorvane::db::search
