#include "db/project_link.h"

#include <gtest/gtest.h>

#include "db/registry_fixture.h"
#include "db/shared_node.h"
#include "db/workspace.h"

namespace quorvane::db::project_link {
namespace {

class ProjectLinkStoreTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    auto created = workspace::create_workspace(conn, "Team", "");
    ASSERT_TRUE(created) << created.error();
    team = created->id;
  }
  ProjectLink link(std::string_view source, std::string_view target, std::string_view level = "awareness",
                   std::string_view direction = "bi") {
    auto created = create_project_link(conn, team, source, target, level, direction, "user");
    EXPECT_TRUE(created) << created.error();
    return created.value_or(ProjectLink{});
  }
  void backdate(const std::string& id, std::string_view when) {
    ASSERT_TRUE(conn.execute("UPDATE project_link SET created_at = ?1 WHERE id = ?2", when, id));
  }

  std::string team;
};

TEST_F(ProjectLinkStoreTest, CreateStoresEveryValueAsPassed) {
  auto created = create_project_link(conn, team, "pa", "pb", "governance", "uni", "agent");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->workspace_id, team);
  EXPECT_EQ(created->source_project_id, "pa");
  EXPECT_EQ(created->target_project_id, "pb");
  EXPECT_EQ(created->coupling_level, "governance");
  EXPECT_EQ(created->direction, "uni");
  EXPECT_EQ(created->created_by, "agent");
  EXPECT_TRUE(created->created_at.ends_with("Z"));
  // The same pair again, and a project with itself, are links of their own.
  EXPECT_NE(link("pa", "pb").id, created->id);
  EXPECT_EQ(link("pc", "pc").source_project_id, "pc");
  EXPECT_EQ(count("project_link"), 3);
}

TEST_F(ProjectLinkStoreTest, TheTableRefusesValuesOutsideTheirSetsAndUnknownReferences) {
  struct Case {
    const char* label;
    const char* workspace;
    const char* target;
    const char* level;
    const char* direction;
    const char* creator;
    const char* fragment;
  };
  const Case cases[] = {
      {"capitalised level", "", "pb", "Read", "bi", "user", "CHECK constraint failed"},
      {"unknown direction", "", "pb", "read", "both", "user", "CHECK constraint failed"},
      {"unknown creator", "", "pb", "read", "bi", "robot", "CHECK constraint failed"},
      {"unknown workspace", "nope", "pb", "read", "bi", "user", "FOREIGN KEY constraint failed"},
      {"unregistered target", "", "ghost", "read", "bi", "user", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string workspace_id = *c.workspace ? c.workspace : team;
    auto created = create_project_link(conn, workspace_id, "pa", c.target, c.level, c.direction, c.creator);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::Database);
    EXPECT_NE(created.error().message().find(c.fragment), std::string::npos) << created.error().message();
  }
  EXPECT_EQ(count("project_link"), 0);
}

TEST_F(ProjectLinkStoreTest, ListsAreOldestFirstWithTiesById) {
  ProjectLink late = link("pa", "pb");
  ProjectLink tie_a = link("pb", "pa");
  ProjectLink tie_b = link("pa", "pa");
  ProjectLink unrelated = link("pb", "pc");
  backdate(late.id, "2030-01-01T00:00:00.000Z");
  backdate(tie_a.id, "2020-01-01T00:00:00.000Z");
  backdate(tie_b.id, "2020-01-01T00:00:00.000Z");
  backdate(unrelated.id, "2025-01-01T00:00:00.000Z");
  auto ids = [](const Result<std::vector<ProjectLink>>& links) {
    std::vector<std::string> out;
    for (const auto& l : *links) out.push_back(l.id);
    return out;
  };
  const std::string first = std::min(tie_a.id, tie_b.id), second = std::max(tie_a.id, tie_b.id);

  auto in_workspace = list_project_links(conn, team);
  ASSERT_TRUE(in_workspace) << in_workspace.error();
  EXPECT_EQ(ids(in_workspace), (std::vector<std::string>{first, second, unrelated.id, late.id}));
  // Source or target, a self-link once.
  auto of_project = list_links_for_project(conn, "pa");
  ASSERT_TRUE(of_project) << of_project.error();
  EXPECT_EQ(ids(of_project), (std::vector<std::string>{first, second, late.id}));
  auto none = list_project_links(conn, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ProjectLinkStoreTest, UpdateChangesOnlyLevelAndDirection) {
  ProjectLink original = link("pa", "pb", "awareness", "bi");
  auto direction_only = update_project_link(conn, original.id, std::nullopt, std::string("uni"));
  ASSERT_TRUE(direction_only) << direction_only.error();
  EXPECT_EQ(direction_only->coupling_level, "awareness");
  EXPECT_EQ(direction_only->direction, "uni");
  auto level_only = update_project_link(conn, original.id, std::string("read"), std::nullopt);
  ASSERT_TRUE(level_only);
  EXPECT_EQ(level_only->coupling_level, "read");
  EXPECT_EQ(level_only->direction, "uni");
  auto neither = update_project_link(conn, original.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(neither);
  EXPECT_EQ(*neither, *level_only);
  EXPECT_EQ(neither->created_at, original.created_at);
  EXPECT_FALSE(update_project_link(conn, original.id, std::string("total"), std::nullopt));
  EXPECT_EQ(get_project_link(conn, original.id)->coupling_level, "read");
}

TEST_F(ProjectLinkStoreTest, DeletingTakesSharesAndMissingLinksAreNotFound) {
  ProjectLink shared = link("pa", "pb", "governance");
  ASSERT_TRUE(shared_node::attach_shared_node(conn, {shared.id, "n1", "pa", "Rule", "rule", "body"}));
  ASSERT_TRUE(delete_project_link(conn, shared.id));
  EXPECT_EQ(count("project_link_shared_node"), 0);

  auto got = get_project_link(conn, shared.id);
  auto updated = update_project_link(conn, shared.id, std::string("read"), std::nullopt);
  auto deleted = delete_project_link(conn, shared.id);
  for (const QuorvaneError* error : {&got.error(), &updated.error(), &deleted.error()}) {
    EXPECT_EQ(error->message(), "project link not found: " + shared.id);
    EXPECT_EQ(error->hint(), ErrorHint::NotFound);
  }
}

TEST_F(ProjectLinkStoreTest, ForgettingAProjectTakesItsLinksAndShares) {
  ProjectLink gone = link("pa", "pb", "governance");
  ProjectLink kept = link("pb", "pc");
  ASSERT_TRUE(shared_node::attach_shared_node(conn, {kept.id, "n1", "pa", "Rule", "rule", "body"}));
  ASSERT_TRUE(shared_node::attach_shared_node(conn, {kept.id, "n2", "pb", "Rule", "rule", "body"}));
  ASSERT_TRUE(registry::remove_registry_entry(conn, "pa"));
  auto left = list_project_links(conn, team);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, kept.id);
  auto shares = shared_node::list_shared_nodes(conn, kept.id);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ(shares->front().context_node_id, "n2");
  EXPECT_FALSE(get_project_link(conn, gone.id));
}

}  // namespace
}  // namespace quorvane::db::project_link
