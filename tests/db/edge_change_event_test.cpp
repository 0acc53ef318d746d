/*
 * Follows proposed edge changes from creation through review, listing and the deletion of the rows
 * they refer to, and covers derive runs in the last test. The fixture stores two nodes and one
 * automatic edge, and removal() builds a proposal to delete that edge, which tests alter where
 * they need another case. A proposal starts out pending, and one review settles it. Several checks
 * go through has_pending_removal_for_edge or raw SQL counts to see the effect in the database and
 * not just in the returned value.
 */
#include "db/edge_change_event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/context_edge.h"
#include "db/edge_derive_run.h"
#include "db/graph_fixture.h"

namespace quorvane::db::edge_change_event {
namespace {

class EdgeChangeEventTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    // The base setup comes first because node() and conn belong to it.
    GraphTest::SetUp();
    a = node("A");
    b = node("B");
    auto created = context_edge::create_auto_context_edge(conn, a.id, b.id, "depends_on", 0.7, R"({"x":1})");
    ASSERT_TRUE(created) << created.error();
    edge = *created;
  }
  // Fills in a valid proposal from the stored edge, so a test that changes one member knows that
  // member caused any refusal.
  CreateEdgeChangeEvent removal(const std::string& project = "p1") const {
    return CreateEdgeChangeEvent{project, "run-1", a.id, b.id, "depends_on", EdgeChangeAction::Remove, 0.7,
                                 R"({"x":1})", edge.id};
  }
  // On failure the test is marked failed but continues with an empty event.
  EdgeChangeEvent create(const CreateEdgeChangeEvent& input) {
    auto created = create_edge_change_event(conn, input);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : EdgeChangeEvent{};
  }
  context_node::ContextNode a, b;
  context_edge::ContextEdge edge;
};

TEST_F(EdgeChangeEventTest, CreatedEventReadsBackPendingAndWritesItsJsonForm) {
  const EdgeChangeEvent event = create(removal());
  EXPECT_EQ(event.action, "remove");
  EXPECT_EQ(event.user_action, "pending");
  EXPECT_EQ(event.confidence, 0.7);
  EXPECT_EQ(event.prior_edge_id, edge.id);
  EXPECT_FALSE(event.reviewed_at);
  EXPECT_FALSE(event.reviewer);
  // The form is 2026-01-01T00:00:00.000Z: 19 characters up to the seconds, a dot at index 19,
  // three digits and the Z, 24 in all.
  ASSERT_EQ(event.timestamp.size(), 24u);
  EXPECT_EQ(event.timestamp[19], '.');
  EXPECT_EQ(event.timestamp.back(), 'Z');
  EXPECT_EQ(*get_edge_change_event(conn, event.id), event);

  CreateEdgeChangeEvent add = removal();
  // A proposal to add has no earlier edge to point to, so this also covers the unset members,
  // which the JSON form writes as null instead of omitting.
  add.action = EdgeChangeAction::Add;
  add.confidence.reset();
  add.prior_edge_id.reset();
  const EdgeChangeEvent proposal = create(add);
  const nlohmann::ordered_json form = proposal;
  std::vector<std::string> names;
  for (const auto& [key, value] : form.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "project_id", "derive_run_id", "source_node_id", "target_node_id",
                                             "relationship", "action", "confidence", "signals_json", "prior_edge_id",
                                             "timestamp", "user_action", "reviewed_at", "reviewer"}));
  EXPECT_EQ(form["action"], "add");
  EXPECT_TRUE(form["confidence"].is_null());
  EXPECT_TRUE(form["prior_edge_id"].is_null());
  EXPECT_EQ(form["signals_json"], R"({"x":1})");

  // Only pending removals count for the edge.
  EXPECT_TRUE(*has_pending_removal_for_edge(conn, edge.id));
  EXPECT_FALSE(*has_pending_removal_for_edge(conn, "no-such-edge"));
}

TEST_F(EdgeChangeEventTest, ReviewHappensOnceAndUnknownIdsAreNotFound) {
  const EdgeChangeEvent event = create(removal());
  ASSERT_TRUE(mark_edge_change_event(conn, event.id, ReviewDecision::Rejected, std::string("agent")));
  // A rejection settles the proposal as well, so it no longer counts as pending for the edge.
  EXPECT_FALSE(*has_pending_removal_for_edge(conn, edge.id));
  const EdgeChangeEvent first = *get_edge_change_event(conn, event.id);
  EXPECT_EQ(first.user_action, "rejected");
  EXPECT_EQ(first.reviewer, "agent");
  EXPECT_TRUE(first.reviewed_at);

  // An event that was already reviewed and an id that never existed get the same message, so
  // callers cannot tell the two apart by it.
  for (const std::string& id : {event.id, std::string("missing")}) {
    auto again = mark_edge_change_event(conn, id, ReviewDecision::Accepted, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "edge_change_event not found or already reviewed: " + id);
  }
  // The refused second review changed nothing, including the first reviewer and review time.
  EXPECT_EQ(*get_edge_change_event(conn, event.id), first);
  auto missing = get_edge_change_event(conn, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "edge_change_event not found: missing");
}

TEST_F(EdgeChangeEventTest, PendingListIsTheProjectsNewestFirst) {
  const EdgeChangeEvent older = create(removal());
  const EdgeChangeEvent newer = create(removal());
  const EdgeChangeEvent reviewed = create(removal());
  // Events made in quick succession can share a millisecond, which would leave their order open.
  // Moving one back in time settles it.
  ASSERT_TRUE(conn.execute("UPDATE edge_change_event SET timestamp = '2026-01-01T00:00:00.000Z' WHERE id = ?1",
                           older.id));
  // The event created last is reviewed, so its absence below shows that the list filters on state
  // and is not merely sorted.
  ASSERT_TRUE(mark_edge_change_event(conn, reviewed.id, ReviewDecision::Accepted, std::nullopt));
  auto listed = list_pending_edge_change_events(conn, "p1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer.id);
  EXPECT_EQ((*listed)[1].id, older.id);
  EXPECT_TRUE(list_pending_edge_change_events(conn, "p2")->empty());
}

TEST_F(EdgeChangeEventTest, ForeignKeysRefuseUnknownRowsAndFollowDeletions) {
  struct Case {
    const char* label;
    CreateEdgeChangeEvent input;
  };
  // All three start from valid input, and each then names one unknown row: the project, the source
  // node or the prior edge.
  std::vector<Case> refused = {{"project", removal("nope")}, {"source", removal()}, {"edge", removal()}};
  refused[1].input.source_node_id = "nope";
  refused[2].input.prior_edge_id = "nope";
  for (const auto& c : refused) {
    auto created = create_edge_change_event(conn, c.input);
    ASSERT_FALSE(created) << c.label;
    EXPECT_EQ(created.error().kind(), ErrorKind::Database) << c.label;
  }
  // Refused inserts leave nothing behind, which also gives the later count a clean start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_change_event"), 0);

  const EdgeChangeEvent event = create(removal());
  // Deleting the edge keeps the event and only clears its reference, so the record of the proposal
  // outlives the edge.
  ASSERT_TRUE(context_edge::delete_context_edge(conn, edge.id));
  EXPECT_FALSE(get_edge_change_event(conn, event.id)->prior_edge_id);
  // Deleting a node the event refers to removes the event too, unlike deleting the edge.
  ASSERT_TRUE(conn.execute("DELETE FROM context_node WHERE id = ?1", a.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_change_event"), 0);
}

TEST_F(EdgeChangeEventTest, DeriveRunOpensWithDefaultsAndClosesOnce) {
  auto run = edge_derive_run::open_edge_derive_run(conn, "p1", "watcher");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->trigger, "watcher");
  // A run without a completion time is still open; closing it fills the time in along with the
  // totals.
  EXPECT_FALSE(run->completed_at);
  EXPECT_EQ(run->signal_stats_json, "{}");
  EXPECT_EQ(run->errors_json, "[]");
  // The four counts are passed by position and all differ, so two swapped columns would show in
  // the comparison below.
  ASSERT_TRUE(edge_derive_run::close_edge_derive_run(conn, {run->id, 1, 2, 3, 4, R"({"a":1})", R"(["e"])"}));
  const auto closed = *edge_derive_run::get_edge_derive_run(conn, run->id);
  EXPECT_TRUE(closed.completed_at);
  EXPECT_EQ(std::vector<int64_t>({closed.edges_added, closed.edges_refreshed, closed.removals_proposed,
                                  closed.candidates_below_threshold}),
            std::vector<int64_t>({1, 2, 3, 4}));
  EXPECT_EQ(closed.errors_json, R"(["e"])");
  // Only the id is given here; the other members keep their defaults, since the lookup fails
  // whatever they hold.
  auto unknown = edge_derive_run::close_edge_derive_run(conn, {"missing"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "edge_derive_run not found: missing");
}

}  // namespace
}  // namespace quorvane::db::edge_change_event
