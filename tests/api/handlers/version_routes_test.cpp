#include "api/handlers/version.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handlers/graph_routes_fixture.h"
#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/phase.h"
#include "db/task.h"

namespace quorvane::api::handlers::version {
namespace {

using nlohmann::json;

class VersionRoutesTest : public testing::GraphRoutesTest {
 protected:
  std::vector<db::version::SpecSnapshot> stored_snapshots() {
    auto conn = t.state->version_db.lock();
    auto all = db::version::list_snapshots(*conn);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : std::vector<db::version::SpecSnapshot>{};
  }
  Answer events_of(const std::string& query) { return send("GET", "/api/v1/internal/version/events?" + query); }
  static std::vector<int64_t> ids_of(const Answer& answer) {
    std::vector<int64_t> ids;
    for (const auto& row : answer.json()) ids.push_back(row["id"]);
    return ids;
  }
};

TEST_F(VersionRoutesTest, FiftyEventsBringOneAutomaticSnapshotOfTheWholeStateWithoutTokens) {
  const std::string alpha = project("Alpha");
  const std::string beta = project("Beta");
  const std::string a = node(alpha, "Auth")["id"], b = node(alpha, "Api")["id"];
  node(beta, "Style");
  ASSERT_EQ(send("POST", "/api/v1/internal/context-edges",
                 json{{"source_node_id", a}, {"target_node_id", b}, {"relationship", "depends_on"}})
                .status,
            201);
  {
    auto conn = t.state->version_db.lock();
    ASSERT_TRUE(conn->exec("DELETE FROM spec_event"));
    for (int i = 0; i < 49; ++i) {
      ASSERT_TRUE(db::version::log_event(*conn, "task", "earlier", "create", std::nullopt, std::nullopt, std::nullopt,
                                         "user", std::nullopt, std::nullopt));
    }
  }
  ASSERT_EQ(send("PUT", "/api/v1/internal/project/" + alpha, json{{"name", "Alpha 2"}}).status, 200);
  auto taken = stored_snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "auto");
  EXPECT_EQ(taken[0].label, "auto: event threshold reached");
  ASSERT_EQ(send("PUT", "/api/v1/internal/project/" + alpha, json{{"name", "Alpha 3"}}).status, 200);
  EXPECT_EQ(stored_snapshots().size(), 1u);

  const std::string& document = taken[0].project_state;
  const auto parsed = nlohmann::ordered_json::parse(document);
  EXPECT_EQ(parsed.dump(), document);
  EXPECT_EQ(member_names(document), (std::vector<std::string>{"projects", "phases", "tasks", "decisions", "hooks",
                                                              "context_nodes", "context_edges", "file_mappings"}));
  ASSERT_EQ(parsed["projects"].size(), 2u);
  EXPECT_EQ(parsed["projects"][0]["name"], "Alpha 2");
  EXPECT_EQ(parsed["context_nodes"].size(), 3u);
  EXPECT_EQ(parsed["context_edges"].size(), 1u);
  for (const auto& p : parsed["projects"]) EXPECT_EQ(p["mcp_token"], "");
  for (const auto& id : {alpha, beta}) EXPECT_EQ(document.find(project_token(id)), std::string::npos);
}

// A project's activity: its own events and those of the rules and mappings added since, newest
// first, and none of another project's.
TEST_F(VersionRoutesTest, AProjectsEventsIncludeItsRulesAndMappingsNewestFirst) {
  const std::string alpha = project("Alpha");
  const std::string beta = project("Beta");
  const std::string rule = node(alpha, "Use migrations")["id"];
  node(beta, "Other rule");
  Answer mapped = send("POST", "/api/v1/internal/file-mappings",
                       json{{"project_id", alpha}, {"glob_pattern", "db/**"}, {"context_node_id", rule}});
  ASSERT_EQ(mapped.status, 201) << mapped.body;
  const std::string mapping = mapped.json()["id"];

  Answer all = send("GET", "/api/v1/internal/project/" + alpha + "/version/events");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::string> seen;
  for (const auto& row : all.json()) seen.push_back(row["entity_type"].get<std::string>() + ":" + row["entity_id"].get<std::string>());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "file_mapping:" + mapping);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "context_node:" + rule), seen.end());
  for (const auto& entry : seen) EXPECT_EQ(entry.find(beta), std::string::npos) << entry;
  const auto ids = ids_of(all);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));

  struct Case {
    const char* query;
    std::size_t size;
  };
  // The project's own record changes are among them.
  ASSERT_EQ(send("PUT", "/api/v1/internal/project/" + alpha, json{{"name", "Alpha 2"}}).status, 200);
  Answer renamed = send("GET", "/api/v1/internal/project/" + alpha + "/version/events?limit=1");
  ASSERT_EQ(renamed.json().size(), 1u);
  EXPECT_EQ(renamed.json()[0]["entity_type"], "project");
  EXPECT_EQ(renamed.json()[0]["entity_id"], alpha);
  for (const Case& c : {Case{"?limit=1", 1u}, Case{"?limit=0", 0u}}) {
    Answer limited = send("GET", "/api/v1/internal/project/" + alpha + "/version/events" + c.query);
    ASSERT_EQ(limited.status, 200) << c.query;
    EXPECT_EQ(limited.json().size(), c.size) << c.query;
  }
  EXPECT_EQ(send("GET", "/api/v1/internal/project/" + alpha + "/version/events?limit=x").status, 400);
  EXPECT_EQ(send("GET", "/api/v1/internal/project/nope/version/events").json().size(), 0u);
}

// Each row of a project's activity names what changed as the user knows it, not by its id.
TEST_F(VersionRoutesTest, AProjectsEventsNameTheRecordEachChanged) {
  const std::string alpha = project("Alpha");
  const std::string rule = node(alpha, "Use migrations")["id"];
  const std::string api = node(alpha, "Api layer")["id"];
  Answer mapped = send("POST", "/api/v1/internal/file-mappings",
                       json{{"project_id", alpha}, {"glob_pattern", "db/**"}, {"context_node_id", rule}});
  ASSERT_EQ(mapped.status, 201) << mapped.body;
  Answer edge = send("POST", "/api/v1/internal/context-edges",
                     json{{"source_node_id", api}, {"target_node_id", rule}, {"relationship", "depends_on"}});
  ASSERT_EQ(edge.status, 201) << edge.body;
  ASSERT_EQ(send("PUT", "/api/v1/internal/project/" + alpha, json{{"name", "Alpha 2"}}).status, 200);

  Answer all = send("GET", "/api/v1/internal/project/" + alpha + "/version/events");
  ASSERT_EQ(all.status, 200) << all.body;
  std::map<std::string, json> named;
  for (const auto& row : all.json()) named[row["entity_type"].get<std::string>() + ":" + row["entity_id"].get<std::string>()] = row["entity_name"];
  struct Case {
    std::string key;
    json name;
  };
  const Case cases[] = {
      {"project:" + alpha, "Alpha 2"},  // the name it has now
      {"context_node:" + rule, "Use migrations"},
      {"context_node:" + api, "Api layer"},
      {"file_mapping:" + mapped.json()["id"].get<std::string>(), "db/**"},
      {"context_edge:" + edge.json()["id"].get<std::string>(), "Api layer \u2192 Use migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(named.contains(c.key));
    EXPECT_EQ(named[c.key], c.name);
  }
}

TEST_F(VersionRoutesTest, StoringASnapshotAnswersTheStoredRowOrRefusesAndStoresNothing) {
  Answer stored = send("POST", "/api/v1/internal/version/snapshot", json{{"project_state", "{}"}, {"trigger", "manual"}});
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(member_names(stored.body), (std::vector<std::string>{"id", "timestamp", "project_state", "trigger", "label"}));
  EXPECT_EQ(stored.json()["project_state"], "{}");
  EXPECT_TRUE(stored.json()["label"].is_null());
  EXPECT_EQ(stored.json()["timestamp"].get<std::string>().size(), 24u);

  struct Stored {
    std::string body;
    json label;
  };
  for (const auto& c : std::vector<Stored>{
           {R"({"project_state":"not even json","trigger":"auto","label":null})", nullptr},
           {R"({"project_state":"{}","trigger":"milestone","label":"before the big change","extra":1})",
            "before the big change"},
           {R"(["{}","manual",null])", nullptr},
       }) {
    Answer answer = send_raw("POST", "/api/v1/internal/version/snapshot", c.body);
    ASSERT_EQ(answer.status, 201) << c.body << answer.body;
    EXPECT_EQ(answer.json()["label"], c.label);
  }
  const std::size_t kept = stored_snapshots().size();
  EXPECT_EQ(kept, 4u);

  struct Refused {
    std::string body;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Refused>{
           {R"({"project_state":"{}","trigger":"Manual"})", 500,
            "constraint violation creating snapshot: trigger='Manual'"},
           // The trigger's own words never choose the status.
           {R"({"project_state":"{}","trigger":"not found"})", 500,
            "constraint violation creating snapshot: trigger='not found'"},
           {R"({"project_state":{},"trigger":"manual"})", 422,
            "Failed to deserialize the JSON body into the target type: project_state: invalid type: "},
           {R"({"trigger":"manual"})", 422,
            "Failed to deserialize the JSON body into the target type: missing field `project_state`"},
           {R"("manual")", 422,
            "Failed to deserialize the JSON body into the target type: invalid type: string, expected struct "
            "CreateSnapshotRequest"},
       }) {
    SCOPED_TRACE(c.body);
    Answer answer = send_raw("POST", "/api/v1/internal/version/snapshot", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 500) {
      EXPECT_EQ(error_code(answer), "INTERNAL_ERROR");
      EXPECT_EQ(error_message(answer), c.text);
    } else {
      EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
    }
  }
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/version/snapshot", R"({"project_state":"{}","trigger":"manual"})", {},
                     /*json_type=*/false)
                .status,
            415);
  EXPECT_EQ(stored_snapshots().size(), kept);

  // The list: newest first, each document a JSON string.
  Answer listed = send("GET", "/api/v1/internal/version/snapshots");
  ASSERT_EQ(listed.status, 200);
  const auto ids = ids_of(listed);
  ASSERT_EQ(ids.size(), kept);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  EXPECT_EQ(ids.back(), stored.json()["id"]);
  EXPECT_EQ(listed.json()[ids.size() - 2]["project_state"], "not even json");
}

TEST_F(VersionRoutesTest, EventsAreReadNewestFirstUpToTheLimit) {
  const std::string id = node(project(), "Rule")["id"];
  ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + id, json{{"name", "Rule 2"}, {"active", false}}).status,
            200);
  const std::string entity = "entity_type=context_node&entity_id=" + id;
  Answer all = events_of(entity);
  ASSERT_EQ(all.status, 200) << all.body;
  const auto ids = ids_of(all);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  EXPECT_EQ(all.json()[2]["event_type"], "create");
  EXPECT_EQ(member_names(nlohmann::ordered_json::parse(all.body)[0].dump()),
            (std::vector<std::string>{"id", "timestamp", "entity_type", "entity_id", "event_type", "field_changed",
                                      "old_value", "new_value", "actor", "actor_detail", "snapshot_id"}));

  struct Limited {
    std::string limit;
    std::vector<int64_t> ids;
  };
  for (const auto& c : std::vector<Limited>{{"0", {}}, {"-1", ids}, {"1", {ids[0]}}, {"5", ids}}) {
    Answer answer = events_of(entity + "&limit=" + c.limit + "&unrelated=1");
    ASSERT_EQ(answer.status, 200) << c.limit;
    EXPECT_EQ(ids_of(answer), c.ids) << c.limit;
  }
  EXPECT_EQ(events_of("entity_type=workspace&entity_id=" + id).body, "[]");

  struct Refused {
    std::string query, text;
  };
  for (const auto& c : std::vector<Refused>{
           {"entity_type=context_node", "Failed to deserialize query string: missing field `entity_id`"},
           {"entity_id=x", "Failed to deserialize query string: missing field `entity_type`"},
           {entity + "&entity_type=phase", "Failed to deserialize query string: duplicate field `entity_type`"},
           {entity + "&limit=many", "Failed to deserialize query string: "},
       }) {
    Answer answer = events_of(c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
  }
}

TEST_F(VersionRoutesTest, AgentsReadOnlyTheEventsOfTheirOwnProjectsEntities) {
  const std::string own = project("Own"), other = project("Other");
  const std::string token = project_token(own);
  const std::string mine = node(own, "Mine")["id"], theirs = node(other, "Theirs")["id"];
  std::string phase_id, other_phase, task_id, mapping_id, inbound, outbound;
  {
    auto conn = t.state->db->lock();
    phase_id = db::phase::create_phase(*conn, {.project_id = own, .name = "P", .phase_order = 1})->id;
    other_phase = db::phase::create_phase(*conn, {.project_id = other, .name = "Q", .phase_order = 1})->id;
    task_id = db::task::create_task(*conn, {.phase_id = phase_id, .name = "T"})->id;
    mapping_id = db::file_mapping::create_file_mapping(*conn, own, "src/**", mine)->id;
    // An edge belongs to the project of its source node, wherever it points.
    inbound = db::context_edge::create_context_edge(*conn, theirs, mine, "depends_on")->id;
    outbound = db::context_edge::create_context_edge(*conn, mine, theirs, "related_to")->id;
  }
  struct Case {
    std::string type, id;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"project", own, true},           {"constraint", own, true},     {"project", other, false},
      {"constraint", other, false},     {"project", "nowhere", false}, {"phase", phase_id, true},
      {"phase", other_phase, false},    {"task", task_id, true},       {"context_node", mine, true},
      {"context_node", theirs, false},  {"file_mapping", mapping_id, true}, {"context_edge", outbound, true},
      {"context_edge", inbound, false}, {"Phase", phase_id, false},    {"workspace", own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    Answer answer = agent_get("/version/events?entity_type=" + c.type + "&entity_id=" + c.id, token);
    if (c.owned) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(error_message(answer), c.type + " " + c.id + " not found");
    }
  }
  Answer own_node = agent_get("/version/events?entity_type=context_node&entity_id=" + mine, token);
  ASSERT_EQ(own_node.json().size(), 1u);
  EXPECT_EQ(own_node.json()[0]["event_type"], "create");

  // Once the node is deleted the agent no longer reads its history; the user interface does.
  ASSERT_EQ(send("DELETE", "/api/v1/internal/context-nodes/" + mine).status, 204);
  EXPECT_EQ(agent_get("/version/events?entity_type=context_node&entity_id=" + mine, token).status, 404);
  EXPECT_EQ(events_of("entity_type=context_node&entity_id=" + mine).json().size(), 2u);
  EXPECT_EQ(agent_get("/version/events?entity_type=project", token).body,
            "Failed to deserialize query string: missing field `entity_id`");
}

}  // namespace
}  // namespace quorvane::api::handlers::version
