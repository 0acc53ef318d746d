/*
 * Checks workspaces and the projects that belong to them. The registry fixture supplies three
 * registered projects, pa, pb and pc, each in an automatic workspace of its own, so counts and
 * lists do not start from zero. Adding a project moves it out of its present workspace, and
 * removing it gives it a fresh one; automatic workspaces left without members go, while those a
 * user made, named or filled stay. The tests follow these moves through workspace_of,
 * get_workspace and row counts, and fix the refusals by their messages.
 */
#include "db/workspace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/project_link.h"
#include "db/registry_fixture.h"
#include "db/shared_node.h"
#include "db/workspace_context_node.h"

namespace quorvane::db::workspace {
namespace {

// Capital hex digits are refused too, so an id has one spelling and can be compared as plain text.
bool is_hex_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class WorkspaceStoreTest : public testing::RegistryFixture {
 protected:
  Workspace create(std::string_view name, std::string_view description = "") {
    auto created = create_workspace(conn, name, description);
    EXPECT_TRUE(created) << created.error();
    // After a recorded failure the test continues with a default Workspace, whose values then fail
    // the later checks as well.
    return created.value_or(Workspace{});
  }
  // Moves a workspace's times back, so that a later write shows as a later time.
  void backdate(const std::string& id, std::string_view when) {
    // The same value is bound to both columns, so created_at and updated_at stay equal. A failing
    // ASSERT here leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(conn.execute("UPDATE workspace SET created_at = ?1, updated_at = ?1 WHERE id = ?2", when, id));
  }
};

TEST_F(WorkspaceStoreTest, CreateStoresValuesAsGivenWithOneInstant) {
  Workspace w = create("Platform", "shared services");
  EXPECT_TRUE(is_hex_id(w.id)) << w.id;
  EXPECT_EQ(w.name, "Platform");
  EXPECT_EQ(w.description, "shared services");
  EXPECT_EQ(w.created_at, w.updated_at);
  // 24 characters is the form with milliseconds and a closing Z, the same width as the times
  // backdate writes, which lets times be compared as text.
  EXPECT_EQ(w.created_at.size(), 24u) << w.created_at;
  EXPECT_TRUE(w.created_at.ends_with("Z"));

  // Names are not unique and may be empty.
  Workspace twin = create("Platform");
  Workspace unnamed = create("");
  EXPECT_NE(twin.id, w.id);
  EXPECT_EQ(unnamed.name, "");
  auto read = get_workspace(conn, w.id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, w);

  nlohmann::ordered_json json = w;
  // Comparing dumps of ordered_json checks the order of the keys too, which comparing parsed
  // objects without order would not.
  EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"id", w.id},
                                                 {"name", "Platform"},
                                                 {"description", "shared services"},
                                                 {"created_at", w.created_at},
                                                 {"updated_at", w.updated_at}})
                             .dump());
}

TEST_F(WorkspaceStoreTest, ListIsOldestFirstWithTiesById) {
  Workspace late = create("late");
  Workspace tie_a = create("tie a");
  Workspace tie_b = create("tie b");
  // The workspace created first gets the latest date, so a list in insertion order would fail.
  backdate(late.id, "2030-01-01T00:00:00.000Z");
  backdate(tie_a.id, "2020-01-01T00:00:00.000Z");
  backdate(tie_b.id, "2020-01-01T00:00:00.000Z");
  auto listed = list_workspaces(conn);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& w : *listed) ids.push_back(w.id);
  // The three registered projects' own workspaces, made now, sit between the two dates.
  ASSERT_EQ(ids.size(), 6u);
  std::vector<std::string> ties = {tie_a.id, tie_b.id};
  std::sort(ties.begin(), ties.end());
  // Ids do not follow creation order, so the tied pair is sorted here before it is compared with
  // the first two listed.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), ties);
  EXPECT_EQ(ids.back(), late.id);
}

TEST_F(WorkspaceStoreTest, UpdateReplacesOnlyGivenValuesAndAlwaysMovesUpdatedAt) {
  struct Case {
    const char* label;
    std::optional<std::string> name, description;
    const char* want_name;
    const char* want_description;
  };
  // nullopt keeps the stored value and an empty string replaces it. With neither given the texts
  // stay, yet updated_at must still move.
  const Case cases[] = {
      {"name only", "Renamed", std::nullopt, "Renamed", "old text"},
      {"description only", std::nullopt, "new text", "Old", "new text"},
      {"neither", std::nullopt, std::nullopt, "Old", "old text"},
      {"empty description clears", std::nullopt, "", "Old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workspace w = create("Old", "old text");
    // Without an old time the update could land in the creating millisecond, and the strict
    // comparison below would fail by chance.
    backdate(w.id, "2020-01-01T00:00:00.000Z");
    auto updated = update_workspace(conn, w.id, c.name, c.description);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->name, c.want_name);
    EXPECT_EQ(updated->description, c.want_description);
    EXPECT_EQ(updated->created_at, "2020-01-01T00:00:00.000Z");
    EXPECT_GT(updated->updated_at, updated->created_at);
  }
}

TEST_F(WorkspaceStoreTest, MissingWorkspaceIsNotFoundAndNothingIsWritten) {
  // The fixture's projects already have workspaces, so the count is compared with its earlier
  // value and not with zero.
  const int64_t before = count("workspace");
  auto got = get_workspace(conn, "nope");
  auto updated = update_workspace(conn, "nope", std::string("x"), std::nullopt);
  auto deleted = delete_workspace(conn, "nope");
  for (const QuorvaneError* error : {&got.error(), &updated.error(), &deleted.error()}) {
    EXPECT_EQ(error->message(), "workspace not found: nope");
    EXPECT_EQ(error->hint(), ErrorHint::NotFound);
  }
  EXPECT_EQ(count("workspace"), before);
}

TEST_F(WorkspaceStoreTest, DeleteIsRefusedWhileProjectsBelongToTheWorkspace) {
  Workspace team = create("Team");
  ASSERT_TRUE(add_workspace_project(conn, team.id, "pa"));
  auto one = delete_workspace(conn, team.id);
  ASSERT_FALSE(one);
  // The number in the message is the present count of members: 1 after pa joins, 2 after pb.
  EXPECT_EQ(one.error().message(), "cannot delete workspace with 1 project(s) \u2014 remove projects first");
  // The workspace exists, so this refusal must not carry the NotFound hint that a missing one
  // gets.
  EXPECT_EQ(one.error().hint(), ErrorHint::Internal);

  ASSERT_TRUE(add_workspace_project(conn, team.id, "pb"));
  auto two = delete_workspace(conn, team.id);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "cannot delete workspace with 2 project(s) \u2014 remove projects first");
  // A refused delete leaves the workspace in place, and the same call succeeds once both projects
  // have left.
  EXPECT_TRUE(get_workspace(conn, team.id));

  ASSERT_TRUE(remove_workspace_project(conn, team.id, "pa"));
  ASSERT_TRUE(remove_workspace_project(conn, team.id, "pb"));
  EXPECT_TRUE(delete_workspace(conn, team.id));
}

TEST_F(WorkspaceStoreTest, DeleteTakesNodesLinksAndSharesWithIt) {
  Workspace team = create("Team");
  Workspace other = create("Other");
  ASSERT_TRUE(workspace_context_node::create_workspace_context_node(conn, team.id, "rule", "", "Use tabs", ""));
  ASSERT_TRUE(workspace_context_node::create_workspace_context_node(conn, other.id, "rule", "", "Keep me", ""));
  auto link = project_link::create_project_link(conn, team.id, "pa", "pb", "governance", "bi", "user");
  ASSERT_TRUE(link) << link.error();
  // The same two projects are linked in the other workspace as well, so a delete that looked for
  // the projects instead of the workspace would remove too much.
  ASSERT_TRUE(project_link::create_project_link(conn, other.id, "pa", "pb", "awareness", "bi", "user"));
  // The shared node hangs on the link and names no workspace itself, so it has to go along with
  // the link.
  ASSERT_TRUE(shared_node::attach_shared_node(conn, {link->id, "n1", "pa", "Rule", "rule", "body"}));

  ASSERT_TRUE(delete_workspace(conn, team.id));
  // What remains is the other workspace's node and link, one of each.
  EXPECT_EQ(count("workspace_context_node"), 1);
  EXPECT_EQ(count("project_link"), 1);
  EXPECT_EQ(count("project_link_shared_node"), 0);
  // After the delete, the second call fails as for an id that never existed.
  auto again = delete_workspace(conn, team.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "workspace not found: " + team.id);
}

TEST_F(WorkspaceStoreTest, AddingMovesTheProjectAndRemovingGivesItAWorkspaceOfItsOwn) {
  Workspace team = create("Team");
  // Taken before the move, since afterwards nothing leads from the project to its first workspace.
  const std::string own = workspace_of("pa");
  auto added = add_workspace_project(conn, team.id, "pa");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->workspace_id, team.id);
  EXPECT_EQ(workspace_of("pa"), team.id);
  auto left = registry::list_registry_entries_by_workspace(conn, own);
  // Listing by the workspace the project left succeeds with no entries.
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Adding again changes nothing.
  auto again = add_workspace_project(conn, team.id, "pa");
  ASSERT_TRUE(again);
  // The whole entry is compared, so a repeated add may not alter any of its values.
  EXPECT_EQ(*again, *added);

  ASSERT_TRUE(remove_workspace_project(conn, team.id, "pa"));
  const std::string fresh = workspace_of("pa");
  EXPECT_NE(fresh, team.id);
  // The project does not return to its earlier workspace; a new one is made, named after the
  // project and with an empty description.
  EXPECT_NE(fresh, own);
  auto named = get_workspace(conn, fresh);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, "Alpha");
  EXPECT_EQ(named->description, "");
}

// A project's automatic workspace left without members goes; workspaces the user made, named or
// filled stay, with or without members.
TEST_F(WorkspaceStoreTest, AutomaticWorkspacesWithoutMembersAreRemoved) {
  // Any error from the read counts as not existing.
  auto exists = [&](const std::string& id) { return get_workspace(conn, id).has_value(); };
  Workspace team = create("Team");
  const std::string own_a = workspace_of("pa");
  const std::string own_b = workspace_of("pb");
  const std::string own_c = workspace_of("pc");

  // A move: Alpha's own workspace has no member left.
  ASSERT_TRUE(add_workspace_project(conn, team.id, "pa"));
  EXPECT_FALSE(exists(own_a));
  // Leaving gives Alpha a new one; the team the user made stays, empty.
  ASSERT_TRUE(remove_workspace_project(conn, team.id, "pa"));
  const std::string fresh = workspace_of("pa");
  EXPECT_TRUE(exists(fresh));
  EXPECT_TRUE(exists(team.id));
  // Leaving one's own automatic workspace makes another and removes the first.
  ASSERT_TRUE(remove_workspace_project(conn, fresh, "pa"));
  EXPECT_FALSE(exists(fresh));
  EXPECT_TRUE(exists(workspace_of("pa")));

  // A deleted project takes its own workspace with it, unless the user gave it content or a name.
  ASSERT_TRUE(workspace_context_node::create_workspace_context_node(conn, own_b, "rule", "", "kept text", ""));
  ASSERT_TRUE(update_workspace(conn, own_c, std::string("Gamma's team"), std::nullopt));
  // Read again because pa has moved several times: own_a and fresh are both gone by now.
  const std::string own_a_now = workspace_of("pa");
  for (const char* project : {"pa", "pb", "pc"}) ASSERT_TRUE(registry::remove_registry_entry(conn, project));
  EXPECT_FALSE(exists(own_a_now));
  EXPECT_TRUE(exists(own_b));
  EXPECT_TRUE(exists(own_c));
  EXPECT_TRUE(exists(team.id));
  // The three are pb's filled workspace, pc's renamed one and the empty team.
  EXPECT_EQ(count("workspace"), 3);
}

TEST_F(WorkspaceStoreTest, MembershipChangesRefuseWhatTheyCannotDo) {
  Workspace team = create("Team");
  auto no_workspace = add_workspace_project(conn, "nope", "pa");
  ASSERT_FALSE(no_workspace);
  EXPECT_EQ(no_workspace.error().message(), "workspace not found: nope");
  auto unregistered = add_workspace_project(conn, team.id, "ghost");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "registry entry not found: ghost");
  // pb is registered but sits in its own workspace, which is a different refusal from an unknown
  // project.
  auto not_member = remove_workspace_project(conn, team.id, "pb");
  ASSERT_FALSE(not_member);
  EXPECT_EQ(not_member.error().message(), "project pb is not a member of workspace " + team.id);
  EXPECT_EQ(not_member.error().hint(), ErrorHint::NotFound);
  // Leaving normally creates a workspace, so the count shows that a refused removal does not leave
  // one behind.
  const int64_t workspaces = count("workspace");
  EXPECT_FALSE(remove_workspace_project(conn, team.id, "ghost"));
  EXPECT_EQ(count("workspace"), workspaces);
}

}  // namespace
}  // namespace quorvane::db::workspace
