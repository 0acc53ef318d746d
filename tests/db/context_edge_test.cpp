/*
 * Tests how edges between context nodes are created, refreshed, promoted, looked up and listed,
 * both by single calls and through a writer that reuses its statements. The fixture supplies the
 * connection and three nodes, and the tests check each returned result and then read the table
 * back. A manual edge has no confidence and no verification time, while an automatic one has both,
 * with the confidence from 0 to 1. Promotion turns an automatic edge into a manual one under the
 * same id, and from then on a refresh refuses it.
 */
#include "db/context_edge.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/graph_fixture.h"

namespace quorvane::db::context_edge {
namespace {

class ContextEdgeTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it must be called by hand, and before node(),
    // which is a helper of that base and relies on its preparation.
    GraphTest::SetUp();
    a = node("A");
    b = node("B");
    c = node("C");
  }
  // Made without naming a project, these nodes land in p1, which the project listings further down
  // depend on.
  context_node::ContextNode a, b, c;
};

TEST_F(ContextEdgeTest, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    std::string source, target, relationship, message;
  };
  // No nodes x and y exist, yet the expected messages speak of the relationship or the self-edge
  // and not of a foreign key: both tests come before anything is sent to the database.
  const std::vector<Case> cases = {
      {"x", "y", "depends-on",
       "invalid relationship 'depends-on': must be depends_on, conflicts_with, supersedes, or related_to"},
      // The relationship is tested before the self-edge.
      {"x", "x", "Depends_On",
       "invalid relationship 'Depends_On': must be depends_on, conflicts_with, supersedes, or related_to"},
      {"x", "x", "depends_on", "self-edge rejected: source and target are the same node (x)"},
  };
  // Inside this loop c is the case and hides the fixture's node of the same name.
  for (const auto& c : cases) {
    auto manual = create_context_edge(conn, c.source, c.target, c.relationship);
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message(), c.message);
    // The confidence of 0.5 is valid, so it cannot be the cause of the refusal.
    auto automatic = create_auto_context_edge(conn, c.source, c.target, c.relationship, 0.5, "{}");
    ASSERT_FALSE(automatic);
    EXPECT_EQ(automatic.error().message(), c.message);
  }
  // Ids quoted in the refusal must not change its meaning: it stays an internal error.
  auto self_edge = create_context_edge(conn, "invalid-not-found", "invalid-not-found", "depends_on");
  ASSERT_FALSE(self_edge);
  EXPECT_EQ(self_edge.error().hint(), ErrorHint::Internal);
  auto out_of_range = create_auto_context_edge(conn, "x", "y", "depends_on", 1.5, "{}");
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().hint(), ErrorHint::Internal);
  // NaN needs its own case because every comparison with it is false: a test for "below 0 or above
  // 1" would let it through.
  for (double bad : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    auto refused = create_auto_context_edge(conn, a.id, b.id, "depends_on", bad, "{}");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("confidence must be in [0.0, 1.0], got "));
  }
  // The value in its shortest form that reads back the same, never with an exponent.
  const std::vector<std::pair<double, std::string>> shown = {
      {1.5, "1.5"}, {2.0, "2"}, {-1e-7, "-0.0000001"}, {1e16, "10000000000000000"}, {1.0000000000000002, "1.0000000000000002"}};
  // The last value is the next double after 1.0. Printed with fewer digits it would read "1", and
  // the message would seem to reject a value that lies in the range.
  for (const auto& [bad, text] : shown) {
    EXPECT_EQ(create_auto_context_edge(conn, a.id, b.id, "depends_on", bad, "{}").error().message(),
              "confidence must be in [0.0, 1.0], got " + text);
  }
  // No edge has the id "any", so this message also shows that the range is tested before the edge
  // is looked for.
  EXPECT_EQ(refresh_auto_edge(conn, "any", -1e-7, "{}").error().message(),
            "confidence must be in [0.0, 1.0], got -0.0000001");
  // Nodes a and b do exist, so nothing but the confidence test kept the calls above from adding a
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 0);
  // A node that does not exist fails on the foreign key.
  EXPECT_EQ(create_context_edge(conn, a.id, "ghost", "depends_on").error().kind(), ErrorKind::Database);
}

TEST_F(ContextEdgeTest, OneEdgePerTripleWhateverItsOrigin) {
  auto manual = create_context_edge(conn, a.id, b.id, "depends_on");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->origin, "manual");
  EXPECT_EQ(manual->confidence, std::nullopt);
  EXPECT_EQ(manual->signals_json, "{}");
  // Source, target and relationship together must be unique. The origin is no part of that, so an
  // automatic edge collides with the manual one just as a second manual edge does.
  EXPECT_EQ(create_context_edge(conn, a.id, b.id, "depends_on").error().kind(), ErrorKind::Database);
  EXPECT_EQ(create_auto_context_edge(conn, a.id, b.id, "depends_on", 0.5, "{}").error().kind(), ErrorKind::Database);
  // Swapping the ends gives a different triple, and so does another relationship between the same
  // ends.
  EXPECT_TRUE(create_context_edge(conn, b.id, a.id, "depends_on"));
  EXPECT_TRUE(create_context_edge(conn, a.id, b.id, "related_to"));

  // An ordered_json keeps the keys in the order they were added, so the dump below also fixes the
  // field order. The doubled braces in the pattern are how fmt writes a single brace.
  nlohmann::ordered_json json = *manual;
  EXPECT_EQ(json.dump(), fmt::format("{{\"id\":\"{}\",\"source_node_id\":\"{}\",\"target_node_id\":\"{}\","
                                     "\"relationship\":\"depends_on\",\"origin\":\"manual\",\"confidence\":null,"
                                     "\"last_verified_at\":null,\"signals_json\":\"{{}}\",\"created_at\":\"{}\"}}",
                                     manual->id, a.id, b.id, manual->created_at));
  // A plain json object sorts its keys, so the reader here gets them in another order than they
  // were written and has to find fields by name.
  auto back = context_edge_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *manual);
  auto partial = nlohmann::json::parse(json.dump());
  partial.erase("confidence");
  partial.erase("last_verified_at");
  EXPECT_TRUE(context_edge_from_json(partial));
  partial.erase("origin");
  EXPECT_EQ(context_edge_from_json(partial).error().message(), "missing field `origin`");
  std::string text = json.dump();
  // Position 1 is just after the opening brace, so the text now names origin twice. The check has
  // to start from text, because a parsed json object holds one value per key and the repetition
  // would be lost.
  text.insert(1, R"("origin":"auto",)");
  EXPECT_EQ(parse_context_edge(text).error().message(), "duplicate field `origin`");
  EXPECT_EQ(context_edge_from_json(nlohmann::json("x")).error().message(),
            "invalid type: string, expected struct ContextEdge");
}

TEST_F(ContextEdgeTest, AutomaticLifeCycle) {
  // Here 1.0 and below 0.0 are both accepted: the ends belong to the range.
  auto edge = create_auto_context_edge(conn, a.id, b.id, "related_to", 1.0, R"({"path":0.4})");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->origin, "auto");
  EXPECT_EQ(edge->confidence, 1.0);
  EXPECT_TRUE(edge->last_verified_at.has_value());
  EXPECT_TRUE(create_auto_context_edge(conn, a.id, c.id, "related_to", 0.0, "{}"));

  // The verification time is moved far back so that a refresh in the same millisecond as the
  // creation still shows as a change.
  ASSERT_TRUE(conn.execute("UPDATE context_edge SET last_verified_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", edge->id));
  ASSERT_TRUE(refresh_auto_edge(conn, edge->id, 0.25, R"({"path":0.1})"));
  auto refreshed = get_context_edge(conn, edge->id);
  EXPECT_EQ(refreshed->confidence, 0.25);
  EXPECT_EQ(refreshed->signals_json, R"({"path":0.1})");
  // Timestamps of this fixed layout sort as text in the same order as in time, so comparing
  // strings is enough.
  EXPECT_GT(*refreshed->last_verified_at, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(refreshed->created_at, edge->created_at);
  EXPECT_FALSE(refresh_auto_edge(conn, edge->id, 2.0, "{}"));

  ASSERT_TRUE(promote_auto_to_manual(conn, edge->id));
  auto promoted = get_context_edge(conn, edge->id);
  EXPECT_EQ(promoted->id, edge->id);
  EXPECT_EQ(promoted->created_at, edge->created_at);
  EXPECT_EQ(promoted->origin, "manual");
  EXPECT_EQ(promoted->confidence, std::nullopt);
  EXPECT_EQ(promoted->last_verified_at, std::nullopt);
  EXPECT_EQ(promoted->signals_json, "{}");
  // The first promotion made the edge manual, so a second one finds no automatic edge under this
  // id and fails instead of quietly succeeding.
  EXPECT_EQ(promote_auto_to_manual(conn, edge->id).error().message(),
            fmt::format("no auto edge to promote with id {}", edge->id));
  // A manual edge is never refreshed.
  EXPECT_EQ(refresh_auto_edge(conn, edge->id, 0.5, "{}").error().message(),
            fmt::format("no auto edge found with id {}", edge->id));
  EXPECT_EQ(get_context_edge(conn, edge->id)->signals_json, "{}");
}

TEST_F(ContextEdgeTest, ListsAndLookups) {
  auto in = create_context_edge(conn, b.id, a.id, "depends_on");
  auto out1 = create_context_edge(conn, a.id, b.id, "supersedes");
  auto out2 = create_context_edge(conn, a.id, c.id, "conflicts_with");
  ASSERT_TRUE(in && out1 && out2);
  // The dates give the order out1, out2, in, whereas the edges were created as in, out1, out2. A
  // listing that followed insertion would therefore fail the checks below.
  set_created_at("context_edge", in->id, "2024-01-03T00:00:00.000Z");
  set_created_at("context_edge", out1->id, "2024-01-01T00:00:00.000Z");
  set_created_at("context_edge", out2->id, "2024-01-02T00:00:00.000Z");

  auto neighbors = list_neighbors(conn, a.id);
  ASSERT_TRUE(neighbors);
  // The first list holds the edges that end at the node, the second those that start from it.
  EXPECT_EQ(neighbors->first.size(), 1u);
  ASSERT_EQ(neighbors->second.size(), 2u);
  EXPECT_EQ(neighbors->second[0].id, out1->id);
  auto all = list_edges_for_node(conn, a.id);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, out1->id);
  EXPECT_EQ((*all)[2].id, in->id);

  EXPECT_EQ((*find_edge_by_triple(conn, a.id, c.id, "conflicts_with"))->id, out2->id);
  // The lookup respects direction. A triple without an edge is a successful answer with nothing in
  // it, while get and delete treat an unknown id as an error.
  EXPECT_EQ(*find_edge_by_triple(conn, c.id, a.id, "conflicts_with"), std::nullopt);

  EXPECT_EQ(delete_context_edge(conn, "nope").error().message(), "context_edge not found: nope");
  EXPECT_EQ(get_context_edge(conn, "nope").error().message(), "context_edge not found: nope");
  // Deleting a node takes every edge at either end.
  ASSERT_TRUE(context_node::delete_context_node(conn, a.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 0);
}

TEST_F(ContextEdgeTest, EdgesOfOneCreationTimeListInIdOrder) {
  // Inserted with ids in descending order, so an order left to the table's storage would
  // differ from the id order.
  const std::vector<std::string> ids = {std::string(32, 'f'), std::string(32, 'a'), std::string(32, '5')};
  const std::vector<std::string> targets = {b.id, c.id, b.id};
  const std::vector<std::string> relationships = {"depends_on", "related_to", "supersedes"};
  // Rows are inserted with plain SQL because the create functions take neither an id nor a
  // creation time. Node b can be the target twice since the relationships differ.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, origin, confidence, "
        "signals_json, created_at) VALUES (?1, ?2, ?3, ?4, 'auto', 0.5, '{}', '2024-01-01T00:00:00.000Z')",
        ids[i], a.id, targets[i], relationships[i]));
  }
  // In text order '5' comes before 'a' and 'a' before 'f', which is the reverse of the insertion
  // order.
  const std::vector<std::string> sorted = {ids[2], ids[1], ids[0]};
  auto id_order = [](const std::vector<ContextEdge>& edges) {
    std::vector<std::string> out;
    for (const auto& e : edges) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(id_order(*list_edges_for_node(conn, a.id)), sorted);
  EXPECT_EQ(id_order(list_neighbors(conn, a.id)->second), sorted);
  EXPECT_EQ(id_order(*list_auto_edges_for_project(conn, "p1")), sorted);
}

TEST_F(ContextEdgeTest, AutoEdgesOfAProjectFollowTheSourceNode) {
  auto foreign = node("F", "p2");
  auto outward = create_auto_context_edge(conn, a.id, foreign.id, "related_to", 0.5, "{}");
  auto inward = create_auto_context_edge(conn, foreign.id, b.id, "related_to", 0.5, "{}");
  ASSERT_TRUE(create_context_edge(conn, a.id, b.id, "related_to"));
  ASSERT_TRUE(outward && inward);
  auto listed = list_auto_edges_for_project(conn, "p1");
  ASSERT_TRUE(listed) << listed.error();
  // Only the edge from A to F is left: the one from F starts in p2, and the one from A to B is
  // manual. That A's edge ends in p2 does not matter.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, outward->id);
}

TEST_F(ContextEdgeTest, AllEdgesOfAProjectFollowTheSourceNodeWhateverTheOrigin) {
  auto foreign = node("F", "p2");
  auto manual = create_context_edge(conn, a.id, b.id, "related_to");
  auto automatic = create_auto_context_edge(conn, b.id, foreign.id, "depends_on", 0.5, "{}");
  ASSERT_TRUE(create_auto_context_edge(conn, foreign.id, a.id, "depends_on", 0.5, "{}"));
  ASSERT_TRUE(manual && automatic);
  auto listed = list_edges_from_project(conn, "p1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The test sets no creation times, so it compares the ids as a set and leaves the order open.
  EXPECT_EQ((std::set<std::string>{(*listed)[0].id, (*listed)[1].id}), (std::set<std::string>{manual->id, automatic->id}));
}

// The writer reuses its statements: every call is checked and stored like the single-row
// functions, and a refused or failed call leaves the next one unharmed.
TEST_F(ContextEdgeTest, WriterStoresLikeTheSingleRowFunctionsAcrossManyCalls) {
  auto writer = AutoEdgeWriter::prepare(conn);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->create(a.id, b.id, "depends_on", 0.75, R"({"x":1})"));
  EXPECT_EQ(writer->create(a.id, a.id, "depends_on", 0.75, "{}").error().message(),
            fmt::format("self-edge rejected: source and target are the same node ({})", a.id));
  EXPECT_EQ(writer->create(a.id, c.id, "likes", 0.75, "{}").error().message(),
            "invalid relationship 'likes': must be depends_on, conflicts_with, supersedes, or related_to");
  // This call differs from a valid one only in its NaN, which must be caught by the writer too and
  // is spelled "NaN" in the message.
  EXPECT_EQ(writer->create(a.id, c.id, "depends_on", std::nan(""), "{}").error().message(),
            "confidence must be in [0.0, 1.0], got NaN");
  // The same triple again fails on the UNIQUE constraint; the writer goes on afterwards.
  EXPECT_EQ(writer->create(a.id, b.id, "depends_on", 0.5, "{}").error().kind(), ErrorKind::Database);
  // This succeeds straight after a constraint failure, so the failed statement must have been
  // reset and its old values replaced.
  ASSERT_TRUE(writer->create(b.id, c.id, "related_to", 1.0, "{}"));

  auto first = find_edge_by_triple(conn, a.id, b.id, "depends_on");
  // Two layers are tested: the outer one says the query ran, the inner one that it found a row.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->origin, "auto");
  EXPECT_EQ((*first)->confidence, 0.75);
  EXPECT_EQ((*first)->signals_json, R"({"x":1})");
  EXPECT_EQ((*first)->id.size(), 32u);
  EXPECT_TRUE((*first)->last_verified_at);
  auto second = find_edge_by_triple(conn, b.id, c.id, "related_to");
  ASSERT_TRUE(second && *second);
  EXPECT_NE((*second)->id, (*first)->id);
  // Of the six create calls only the first and the last stored a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 2);

  ASSERT_TRUE(writer->refresh((*first)->id, 0.9, R"({"y":2})"));
  EXPECT_EQ(get_context_edge(conn, (*first)->id)->confidence, 0.9);
  EXPECT_EQ(get_context_edge(conn, (*first)->id)->signals_json, R"({"y":2})");
  EXPECT_EQ(writer->refresh((*first)->id, 1.5, "{}").error().message(), "confidence must be in [0.0, 1.0], got 1.5");
  // The promotion goes through the connection, not the writer, and the writer's next refresh must
  // still see that the edge has become manual.
  ASSERT_TRUE(promote_auto_to_manual(conn, (*second)->id));
  EXPECT_EQ(writer->refresh((*second)->id, 0.5, "{}").error().message(),
            fmt::format("no auto edge found with id {}", (*second)->id));
  EXPECT_EQ(get_context_edge(conn, (*second)->id)->signals_json, "{}");
  // Two refresh calls in a row were refused, one for its confidence and one for the origin, and
  // the statement still has to work for a valid edge.
  ASSERT_TRUE(writer->refresh((*first)->id, 0.8, "{}"));
  EXPECT_EQ(get_context_edge(conn, (*first)->id)->confidence, 0.8);
}

}  // namespace
}  // namespace quorvane::db::context_edge
