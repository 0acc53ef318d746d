/*
 * Checks the store of nodes shared over a project link against a real database connection. Each
 * test starts with one link between projects pa and pb, attaches nodes to it, then reads the
 * shares back through the list calls or a row count. Between them the tests cover re-attaching,
 * refused references and detaching.
 */
#include "db/shared_node.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/project_link.h"
#include "db/registry_fixture.h"
#include "db/workspace.h"

namespace quorvane::db::shared_node {
namespace {

class SharedNodeStoreTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    auto team = workspace::create_workspace(conn, "Team", "");
    ASSERT_TRUE(team) << team.error();
    auto created = project_link::create_project_link(conn, team->id, "pa", "pb", "governance", "bi", "user");
    ASSERT_TRUE(created) << created.error();
    link = created->id;
  }

  std::string link;
};

TEST_F(SharedNodeStoreTest, AttachKeepsTheNodesTextAndAReattachRefreshesIt) {
  ASSERT_TRUE(attach_shared_node(conn, {link, "n2", "pa", "Naming", "standard", "snake_case everywhere"}));
  ASSERT_TRUE(attach_shared_node(conn, {link, "n1", "pb", "Errors", "rule", "return results"}));
  // The node was edited and attached again: the share holds it as it is now, still once.
  ASSERT_TRUE(attach_shared_node(conn, {link, "n2", "pc", "Naming v2", "rule", "later text"}));

  auto with_content = list_shared_nodes_with_content(conn, link);
  ASSERT_TRUE(with_content) << with_content.error();
  // n1 comes first although n2 was attached before it, so the listing does not follow the order of
  // attachment.
  EXPECT_EQ(*with_content, (std::vector<SharedNodeWithContent>{
                               {link, "n1", "pb", "Errors", "rule", "return results"},
                               {link, "n2", "pc", "Naming v2", "rule", "later text"},
                           }));
  auto ids = list_shared_nodes(conn, link);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<SharedNode>{{link, "n1", "pb"}, {link, "n2", "pc"}}));
  // ordered_json keeps insertion order, so this pins the field order too; plain json would sort
  // context_node_id first.
  EXPECT_EQ(nlohmann::ordered_json(ids->front()).dump(),
            R"({"link_id":")" + link + R"(","context_node_id":"n1","source_project_id":"pb"})");
}

TEST_F(SharedNodeStoreTest, TheTableRefusesUnknownLinksAndUnregisteredSources) {
  // Each row breaks one reference and keeps the other valid, so each foreign key is tested alone.
  for (const SharedNodeWithContent& share : {SharedNodeWithContent{"nope", "n1", "pa", "N", "rule", "x"},
                                             SharedNodeWithContent{link, "n1", "ghost", "N", "rule", "x"}}) {
    auto attached = attach_shared_node(conn, share);
    ASSERT_FALSE(attached);
    EXPECT_NE(attached.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  }
  EXPECT_EQ(count("project_link_shared_node"), 0);
}

TEST_F(SharedNodeStoreTest, DetachRemovesOneShareAndIgnoresWhatIsNotThere) {
  ASSERT_TRUE(attach_shared_node(conn, {link, "n1", "pa", "N", "rule", "x"}));
  ASSERT_TRUE(attach_shared_node(conn, {link, "n2", "pa", "N", "rule", "y"}));
  ASSERT_TRUE(detach_shared_node(conn, link, "n1"));
  EXPECT_TRUE(detach_shared_node(conn, link, "n1"));
  // n2 is shared, but under another link, so this must succeed without removing it.
  EXPECT_TRUE(detach_shared_node(conn, "nope", "n2"));
  auto left = list_shared_nodes(conn, link);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<SharedNode>{{link, "n2", "pa"}}));
}

}  // namespace
}  // namespace quorvane::db::shared_node
