/*
 * Draws fifty ids over one in-memory connection and checks that each has 32 lowercase hex digits;
 * the set drops duplicates, so its final size of 50 shows none repeated.
 */
#include "db/util.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::db::util {
namespace {

TEST(GenerateIdTest, ThirtyTwoLowercaseHexDigitsDistinctEachCall) {
  auto conn = Connection::open_read_write(":memory:");
  ASSERT_TRUE(conn) << conn.error();
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = generate_id(*conn);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->size(), 32u) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace quorvane::db::util
