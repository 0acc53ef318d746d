/*
 * Exercises creating, deleting and listing edges between context nodes. Beside each answer, the
 * tests check the side effects: the event in the version log, the snapshot check, and the absence
 * of session digests and search rows. SetUp makes three nodes in one project and only then starts
 * counting, so the numbers belong to the edges alone. Refusals are compared with counts taken
 * beforehand, and a broken version log shows which steps have already happened when logging fails.
 */
#include "api/handlers/context_edge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handlers/graph_routes_fixture.h"

namespace quorvane::api::handlers::context_edge {
namespace {

using nlohmann::json;

class ContextEdgeRoutesTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project();
    a = node(project_id, "A")["id"];
    b = node(project_id, "B")["id"];
    c = node(project_id, "C")["id"];
    // Has to follow the creation of the nodes; otherwise their own effects could mix with the
    // counts that the tests expect from edges.
    watch_snapshot_checks();
    digests.clear();
  }
  Answer create(const std::string& source, const std::string& target, const std::string& relationship,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("POST", "/api/v1/internal/context-edges",
                json{{"source_node_id", source}, {"target_node_id", target}, {"relationship", relationship}},
                std::move(headers));
  }
  // Counts the events of all edges, which shows that a refused request logged nothing even though
  // it has no edge id to look up.
  int64_t edge_events() {
    auto conn = t.state->version_db.lock();
    return *conn->query_int64("SELECT COUNT(*) FROM spec_event WHERE entity_type = 'context_edge'");
  }

  std::string project_id, a, b, c;
};

TEST_F(ContextEdgeRoutesTest, CreateAnswersAManualEdgeAndLogsIt) {
  Answer created = create(a, b, "depends_on", {{"X-Quorvane-Actor", "agent:claude-code"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::vector<std::string> keys = member_names(created.body);
  // The order of the members is part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_node_id", "target_node_id", "relationship", "origin",
                                            "confidence", "last_verified_at", "signals_json", "created_at"}));
  json edge = created.json();
  EXPECT_EQ(edge["source_node_id"], a);
  EXPECT_EQ(edge["target_node_id"], b);
  EXPECT_EQ(edge["origin"], "manual");
  // A manual edge has no confidence and no verification time, and its signals are the string "{}",
  // not an object.
  EXPECT_TRUE(edge["confidence"].is_null());
  EXPECT_TRUE(edge["last_verified_at"].is_null());
  EXPECT_EQ(edge["signals_json"], "{}");
  EXPECT_EQ(edge["id"].get<std::string>().size(), 32u);

  auto logged = events("context_edge", edge["id"]);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude-code");
  // A create event concerns the whole record, so it names no field.
  EXPECT_EQ(logged[0].field_changed, std::nullopt);
  // Version event and snapshot check only: no digest, no search row.
  EXPECT_EQ(snapshot_checks(), 1);
  EXPECT_TRUE(digests.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'context_edge'"), 0);

  // The reverse direction, another relationship and an edge across projects are all new edges.
  const std::string foreign = node(project("Other"), "F")["id"];
  EXPECT_EQ(create(b, a, "depends_on").status, 201);
  EXPECT_EQ(create(a, b, "related_to").status, 201);
  EXPECT_EQ(create(a, foreign, "supersedes").status, 201);
  // The array form of the body.
  EXPECT_EQ(send("POST", "/api/v1/internal/context-edges", json::array({b, c, "conflicts_with"})).status, 201);
}

// The cases also fix the order of the checks: relationship, then self-edge, then whether the nodes
// exist. Several ids and relationships contain words such as "not found" or "invalid", which end
// up in the message and must not sway the status.
TEST_F(ContextEdgeRoutesTest, RefusalsKeepTheirStatusWhateverTheIdsSay) {
  // The repeated-triple case needs this edge, so it is created before the counts are taken.
  ASSERT_EQ(create(a, b, "depends_on").status, 201);
  const int64_t before = count("SELECT COUNT(*) FROM context_edge");
  const int64_t events_before = edge_events();
  const int64_t checks_before = snapshot_checks();
  struct Case {
    std::string label, source, target, relationship;
    int status;
    std::string message;  // the start of the error message
  };
  const std::vector<Case> cases = {
      {"relationship in capitals", a, c, "Depends_On", 400,
       "invalid relationship 'Depends_On': must be depends_on, conflicts_with, supersedes, or related_to"},
      {"relationship quoting a keyword", a, c, "not found", 400, "invalid relationship 'not found': must be"},
      {"relationship checked before the self-edge", a, a, "stale", 400, "invalid relationship 'stale'"},
      {"self-edge", a, a, "depends_on", 500, "self-edge rejected: source and target are the same node (" + a + ")"},
      {"self-edge quoting keywords", "invalid-not-found", "invalid-not-found", "depends_on", 500,
       "self-edge rejected: source and target are the same node (invalid-not-found)"},
      {"unknown node", a, "not-found-invalid", "depends_on", 404, "context_node not found: not-found-invalid"},
      {"repeated triple", a, b, "depends_on", 409, "context_edge already exists: "},
  };
  // Here c is the case and hides the fixture's node of the same name; the table above was filled
  // with the node.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = create(c.source, c.target, c.relationship);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Each status has one error code, and the remaining status in the table, 500, maps to
    // INTERNAL_ERROR.
    EXPECT_EQ(error_code(answer), c.status == 400   ? "VALIDATION_ERROR"
                                  : c.status == 404 ? "NOT_FOUND"
                                  : c.status == 409 ? "CONFLICT"
                                                    : "INTERNAL_ERROR");
    EXPECT_TRUE(error_message(answer).starts_with(c.message)) << answer.body;
  }
  // A body the request layer refuses never reaches the store.
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/context-edges", R"({"source_node_id":"x"})").body,
            "Failed to deserialize the JSON body into the target type: missing field `target_node_id`");
  // Refused with 415 for its media type, before the missing fields of the empty object matter.
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/context-edges", "{}", {}, false).status, 415);
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/context-edges", "7").body,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected struct "
            "CreateContextEdgeRequest");
  // An array body needs all three values; two are refused like a missing field.
  EXPECT_EQ(send("POST", "/api/v1/internal/context-edges", json::array({a, b})).status, 422);

  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), before);
  EXPECT_EQ(edge_events(), events_before);
  EXPECT_EQ(snapshot_checks(), checks_before);
}

// The log outlives the edge: after deletion its events can still be read by id, the create first
// and the delete second.
TEST_F(ContextEdgeRoutesTest, DeleteAnswers204ThenTheStoresNotFound) {
  const std::string id = create(a, b, "depends_on").json()["id"];
  Answer deleted = send("DELETE", "/api/v1/internal/context-edges/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  Answer again = send("DELETE", "/api/v1/internal/context-edges/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_message(again), "context_edge not found: " + id);
  auto logged = events("context_edge", id);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event_type, "delete");
  // One check for the create and one for the successful delete; the second delete, answered with
  // 404, adds none.
  EXPECT_EQ(snapshot_checks(), 2);

  // An automatic edge is deleted like any other.
  {
    auto conn = t.state->db->lock();
    // Inserted directly because the route creates manual edges. The block ends the use of the
    // connection before the next request is sent.
    ASSERT_TRUE(
        conn->execute("INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, origin, "
                      "confidence) VALUES ('auto1', ?1, ?2, 'related_to', 'auto', 0.7)",
                      b, c));
  }
  EXPECT_EQ(send("DELETE", "/api/v1/internal/context-edges/auto1").status, 204);
}

TEST_F(ContextEdgeRoutesTest, ListHoldsBothEndsOldestFirst) {
  const std::string outgoing = create(a, b, "depends_on").json()["id"];
  const std::string incoming = create(c, a, "related_to").json()["id"];
  const std::string elsewhere = create(b, c, "supersedes").json()["id"];
  // Times are set by hand because edges made in quick succession could share one. The incoming
  // edge is created second but dated first, so an answer in insertion order would fail. The third
  // edge has the same early date but does not touch the node, so it must be missing.
  set_created_at("context_edge", outgoing, "2024-01-02T00:00:00.000Z");
  set_created_at("context_edge", incoming, "2024-01-01T00:00:00.000Z");
  set_created_at("context_edge", elsewhere, "2024-01-01T00:00:00.000Z");

  Answer listed = send("GET", "/api/v1/internal/context-nodes/" + a + "/edges");
  ASSERT_EQ(listed.status, 200);
  json edges = listed.json();
  ASSERT_TRUE(edges.is_array());
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["id"], incoming);
  EXPECT_EQ(edges[1]["id"], outgoing);
  // An unknown node gives an empty array, not an error body.
  EXPECT_EQ(send("GET", "/api/v1/internal/context-nodes/nope/edges").json(), json::array());
}

// The edge is stored before its event is logged and is not taken back when logging fails, so a 500
// here does not mean that nothing was written. The snapshot check comes after logging and is not
// reached.
TEST_F(ContextEdgeRoutesTest, FailedVersionEventKeepsTheEdge) {
  break_version_log();
  Answer created = create(a, b, "depends_on");
  EXPECT_EQ(created.status, 500);
  EXPECT_TRUE(error_message(created).starts_with("version log failed: ")) << created.body;
  EXPECT_EQ(send("GET", "/api/v1/internal/context-nodes/" + a + "/edges").json().size(), 1u);
  EXPECT_EQ(snapshot_checks(), 0);
}

}  // namespace
}  // namespace quorvane::api::handlers::context_edge
