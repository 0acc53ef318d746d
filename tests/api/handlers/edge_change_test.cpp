/*
 * Drives the review routes for context edges end to end against a real database: nodes and file
 * mappings are created over HTTP, a rederive turns them into edges, and the pending edge changes
 * are then accepted or rejected. The tests follow one cycle. A derivation adds or refreshes
 * automatic edges, and an edge that loses its support is proposed for removal and stays until a
 * reviewer decides. Accepting deletes the edge, while rejecting turns it into a manual one that
 * derivations no longer touch. Other tests hold a rederive between computing and writing, provoke
 * a failing delete, and reach the derivation through the background topology pass.
 */
#include "api/handlers/edge_change.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/handlers/graph_routes_fixture.h"
#include "context_engine/edges/deriver.h"
#include "context_engine/topology/deriver.h"
#include "db/context_edge.h"
#include "db/edge_derive_run.h"
#include "startup/topology_sink.h"

namespace quorvane::api::handlers::edge_change {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Shared setup and helpers for the edge tests. The helpers check the status of their own requests,
// so a test body only checks what it is about. Those that read the database directly take the
// connection lock themselves, so a test should not be holding it when it calls them.
class EdgeReviewRoutesTest : public testing::GraphRoutesTest {
 protected:
  // The base setup has to run first, because the project and the temporary directory used here
  // come from it. The repository folder starts empty and is unknown to the project until a test
  // calls connect_repo.
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project("Alpha");
    repo = t.dir.path() / "repo";
    fs::create_directories(repo);
  }
  // Parent folders are created first, since an ofstream does not make them. Writing the same path
  // again replaces the text.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((repo / relative).parent_path());
    std::ofstream(repo / relative) << text;
  }
  // Uses EXPECT and returns an empty id on failure, because the ASSERT macros only work in
  // functions returning void. A failed creation therefore shows up here first and again where the
  // empty id is used.
  std::string make_node(const std::string& name, const std::string& content) {
    Answer created = send("POST", "/api/v1/internal/context-nodes",
                          json{{"project_id", project_id},
                               {"name", name},
                               {"type", "rule"},
                               {"scope_level", "project"},
                               {"scope_name", ""},
                               {"content", content}});
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? created.json()["id"].get<std::string>() : std::string();
  }
  // Returns the id of the mapping, not of the node; tests keep it when they later delete the
  // mapping to take support away from an edge.
  std::string map(const std::string& node_id, const std::string& pattern) {
    Answer created = send("POST", "/api/v1/internal/file-mappings",
                          json{{"project_id", project_id}, {"glob_pattern", pattern}, {"context_node_id", node_id}});
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? created.json()["id"].get<std::string>() : std::string();
  }
  // Calls the deriver directly instead of going through a route, so the topology is complete on
  // return and needs no polling. A failed ASSERT leaves only this helper, not the calling test.
  void derive_topology() {
    auto conn = t.state->db->lock();
    const context_engine::topology::deriver::TopologyDeriver deriver;
    auto derived = deriver.derive_full(*conn, project_id, context_engine::topology::DeriveTrigger::Manual);
    ASSERT_TRUE(derived) << derived.error();
  }
  // The member names are read from the raw body because their order is part of the check; a parsed
  // nlohmann::json object would have sorted them.
  json rederive() {
    Answer answer = send("POST", "/api/v1/internal/projects/" + project_id + "/edges/rederive");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(member_names(answer.body), (std::vector<std::string>{"run_id", "edges_added", "edges_refreshed",
                                                                   "removals_proposed", "candidates_below_threshold",
                                                                   "errors"}));
    return answer.json();
  }
  json pending() {
    Answer answer = send("GET", "/api/v1/internal/projects/" + project_id + "/edge-changes");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // Looks in one direction only: edge(a, b) and edge(b, a) are different edges. An empty result
  // means there is no such edge; a failed query also gives an empty result but records a test
  // failure as well.
  std::optional<db::context_edge::ContextEdge> edge(const std::string& from, const std::string& to,
                                                    const std::string& relationship) {
    auto conn = t.state->db->lock();
    auto found = db::context_edge::find_edge_by_triple(*conn, from, to, relationship);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
  // The verb is the last path segment, accept or reject, and the request has no body. The headers
  // let a test act as a particular reviewer.
  Answer review(const std::string& id, const std::string& verb,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send_raw("POST", "/api/v1/internal/edge-changes/" + id + "/" + verb, std::nullopt, std::move(headers));
  }

  std::string project_id;
  fs::path repo;
};

// Three files under ui/ invoke cmd_x, which src/cmd.rs defines, so three calls cross from the
// files of one node to the files of the other. That gives a bridge count of 3 and a score of 0.6,
// which is also the edge's confidence as no other signal contributes.
TEST_F(EdgeReviewRoutesTest, CodeCallsAcrossGovernedFilesBecomeADependsOnEdge) {
  for (const char* name : {"ui/one.ts", "ui/two.ts", "ui/three.ts"}) {
    write(name, "export async function run() {\n  return invoke(\"cmd_x\");\n}\n");
  }
  write("src/cmd.rs", "#[tauri::command]\nfn cmd_x() {}\n");
  connect_repo(project_id, repo.string());
  const std::string a = make_node("Screens", "What the window shows.");
  const std::string b = make_node("Backend commands", "What the shell runs.");
  map(a, "ui/**");
  map(b, "src/**");
  // The calls between files come from the topology, so it has to be derived before the edges.
  // Tests that rely on mappings or content alone skip this step.
  derive_topology();

  const json first = rederive();
  EXPECT_EQ(first["edges_added"], 1);
  EXPECT_EQ(first["edges_refreshed"], 0);
  EXPECT_EQ(first["errors"], json::array());
  auto made = edge(a, b, "depends_on");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->origin, "auto");
  EXPECT_DOUBLE_EQ(*made->confidence, 0.6);
  // Parsing and dumping gives sorted members without whitespace, so the comparison below holds
  // only if the stored text already had that form.
  const json signals = json::parse(made->signals_json);
  // Compact, members sorted at every level.
  EXPECT_EQ(made->signals_json, signals.dump());
  EXPECT_EQ(signals["topology_bridge"]["score"], 0.6);
  EXPECT_EQ(signals["topology_bridge"]["evidence"]["bridge_count"], 3);
  // Collected in a set because the order of the samples does not matter, only that each calling
  // file appears.
  std::set<std::string> from_files;
  for (const auto& sample : signals["topology_bridge"]["evidence"]["sample_imports"]) {
    EXPECT_EQ(sample["symbol"], "cmd_x");
    EXPECT_EQ(sample["to_file"], "src/cmd.rs");
    from_files.insert(sample["from_file"]);
  }
  EXPECT_EQ(from_files, (std::set<std::string>{"ui/one.ts", "ui/two.ts", "ui/three.ts"}));
  // The dependency runs from caller to callee, so nothing is created in the other direction.
  EXPECT_FALSE(edge(b, a, "depends_on"));

  // The run is recorded with the manual trigger and the signals that ran.
  auto conn = t.state->db->lock();
  // The connection is taken only after the last edge() call, which locks the database itself. The
  // statistics count edges per signal: the two globs share no file and neither text names the
  // other node, so only the bridge signal has one.
  auto run = db::edge_derive_run::get_edge_derive_run(*conn, first["run_id"].get<std::string>());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->trigger, "manual");
  EXPECT_EQ(json::parse(run->signal_stats_json),
            json({{"topology_bridge", 1}, {"mapping_overlap", 0}, {"content_reference", 0}}));
}

// Follows a pair of overlap edges through their whole life: added, refreshed, proposed for
// removal, then one accepted and one rejected. Each step builds on the state left by the one
// before, so the order matters.
TEST_F(EdgeReviewRoutesTest, OverlapEdgesAreRefreshedProposedForRemovalAndReviewed) {
  write("docs/one.md", "1");
  write("docs/two.md", "2");
  write("other/three.md", "3");
  connect_repo(project_id, repo.string());
  const std::string c = make_node("Guides", "How to.");
  const std::string d = make_node("Handbook", "What is.");
  map(c, "docs/**");
  const std::string d_mapping = map(d, "docs/*");

  const json first = rederive();
  EXPECT_EQ(first["edges_added"], 2);
  // Overlap has no direction, so one pair of nodes yields two edges. Both globs match the same two
  // files: 2 shared out of 2 in the union gives a confidence of 1.0.
  for (const auto& [from, to] : {std::pair{c, d}, std::pair{d, c}}) {
    auto made = edge(from, to, "related_to");
    ASSERT_TRUE(made);
    EXPECT_DOUBLE_EQ(*made->confidence, 1.0);
    // An ordered_json keeps the members as they stand in the text, so the key list below checks
    // the stored order too.
    const auto evidence = nlohmann::ordered_json::parse(made->signals_json)["mapping_overlap"]["evidence"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : evidence.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"intersection_count", "jaccard", "sample_shared_files", "union_count"}));
    EXPECT_EQ(evidence["intersection_count"], 2);
    EXPECT_EQ(evidence["union_count"], 2);
  }

  // With nothing changed, a second run finds the same two edges again and refreshes them instead
  // of adding duplicates.
  const json second = rederive();
  EXPECT_EQ(second["edges_added"], 0);
  EXPECT_EQ(second["edges_refreshed"], 2);
  EXPECT_EQ(second["removals_proposed"], 0);

  ASSERT_EQ(send("DELETE", "/api/v1/internal/file-mappings/" + d_mapping).status, 204);
  map(d, "other/*");
  const json third = rederive();
  EXPECT_EQ(third["removals_proposed"], 2);
  json events = pending();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event["action"], "remove");
    EXPECT_EQ(event["user_action"], "pending");
    EXPECT_EQ(event["derive_run_id"], third["run_id"]);
    // This is the confidence the edge was derived with, not the current overlap, which is now
    // zero.
    EXPECT_EQ(event["confidence"], 1.0);
  }
  // A run that finds the same unsupported edges again adds no second event while the first is
  // still pending.
  EXPECT_EQ(rederive()["removals_proposed"], 0);
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_EQ(send("GET", "/api/v1/internal/projects/" + project_id + "/edge-changes?status=pending").json(), events);

  // Accept one removal as an agent: the edge goes, the event is reviewed once.
  const std::string accepted = events[0]["id"];
  const std::string accepted_edge = events[0]["prior_edge_id"];
  Answer accept = review(accepted, "accept", {{"X-Quorvane-Actor", "agent:bot"}});
  EXPECT_EQ(accept.status, 204);
  EXPECT_EQ(accept.body, "");
  EXPECT_FALSE(edge(events[0]["source_node_id"], events[0]["target_node_id"], "related_to"));
  Answer again = review(accepted, "accept");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_message(again), "edge_change_event not found or already reviewed: " + accepted);
  {
    auto conn = t.state->db->lock();
    // The three columns are joined into one string to compare them at once. Joining with NULL
    // gives NULL in SQLite, hence the coalesce: the event loses its link to the edge once that
    // edge is deleted. The reviewer comes from the part of the actor header before the colon.
    auto stored = conn->query_optional_text("SELECT reviewer || ' ' || user_action || ' ' || "
                                            "coalesce(prior_edge_id, 'null') FROM edge_change_event WHERE id = ?1",
                                            accepted);
    // The outer optional is empty when the query fails, the inner one when there is no value.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "agent accepted null");
  }

  // Reject the other: its edge becomes manual and later derivations leave it alone.
  const std::string rejected = events[1]["id"];
  const std::string from = events[1]["source_node_id"], to = events[1]["target_node_id"];
  EXPECT_EQ(review(rejected, "reject").status, 204);
  // Rejecting a removal keeps the edge but drops what the derivation had recorded: no confidence
  // and an empty signals object.
  auto manual = edge(from, to, "related_to");
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->origin, "manual");
  EXPECT_FALSE(manual->confidence);
  EXPECT_EQ(manual->signals_json, "{}");
  EXPECT_TRUE(pending().empty());

  map(d, "docs/*");
  const json restored = rederive();
  EXPECT_EQ(restored["edges_added"], 1);  // the accepted removal's direction comes back
  EXPECT_EQ(restored["edges_refreshed"], 0);
  EXPECT_EQ(edge(from, to, "related_to")->origin, "manual");
  // The same id shows that the row was left in place and not deleted and created anew.
  EXPECT_EQ(edge(from, to, "related_to")->id, manual->id);
}

TEST_F(EdgeReviewRoutesTest, ContentNamingANodeBecomesADependsOnEdge) {
  const std::string ledger = make_node("Ledger", "Double-entry book of accounts.");
  const std::string posting = make_node(
      "Posting",
      "\xC3\x9C" "BERSICHT \xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0 \xE2\x80\x94 \xC3\x9C" "bersicht\n"
      "The Ledger records every ledger entry.\n"
      "ledgers and ledger_id are not mentions.\n"
      "Ledger, LEDGER, ledger-entry, (ledger) and ledger.\n");
  const json first = rederive();
  EXPECT_EQ(first["edges_added"], 1);
  auto made = edge(posting, ledger, "depends_on");
  ASSERT_TRUE(made);
  EXPECT_DOUBLE_EQ(*made->confidence, 0.75);
  const json evidence = json::parse(made->signals_json)["content_reference"]["evidence"];
  EXPECT_EQ(evidence["direct_mentions"], 7);
  EXPECT_EQ(evidence["mention_count"], 7);
  EXPECT_EQ(evidence["sample_excerpts"],
            json::array({{{"excerpt", "The Ledger records every ledger entry."}, {"line", 2}}}));

  // A second node of that name halves the weight of every mention: the edge no longer holds.
  make_node("Ledger", "Another ledger");
  // The edge is still proposed for removal, not deleted, and the event points at the edge made by
  // the first run.
  const json second = rederive();
  EXPECT_EQ(second["edges_added"], 0);
  EXPECT_EQ(second["removals_proposed"], 1);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0]["prior_edge_id"], made->id);
}

// Shows that a rederive does not block other requests while it computes, and that it respects an
// edge drawn in the meantime. Two promises fix the order: one reports that the run has reached its
// write, the other lets it go on.
TEST_F(EdgeReviewRoutesTest, RequestsAreAnsweredWhileARederiveComputes) {
  write("docs/one.md", "1");
  write("docs/two.md", "2");
  connect_repo(project_id, repo.string());
  const std::string c = make_node("Guides", "How to.");
  const std::string d = make_node("Handbook", "What is.");
  map(c, "docs/**");
  map(d, "docs/*");

  // The rederive is held after it has computed and before it writes.
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The gate refers to locals of this test, so the previous one must be put back before they go
  // out of scope. It serves a single run, because setting the promise a second time would throw.
  auto previous = context_engine::edges::deriver::install_write_gate([&](std::string_view) {
    reached.set_value();
    released.wait();
  });
  std::future<Answer> derive = std::async(std::launch::async, [&] {
    return send("POST", "/api/v1/internal/projects/" + project_id + "/edges/rederive");
  });
  const bool held = reached.get_future().wait_for(30s) == std::future_status::ready;
  // From here until the gate is restored the checks are EXPECT, not ASSERT. An early return would
  // skip the release, and the destructor of the async future would then wait forever for the held
  // run.
  EXPECT_TRUE(held) << "the rederive never reached its write";

  // Meanwhile a read and a write are answered, and the user draws an edge the run is about to
  // create.
  std::future<std::pair<Answer, Answer>> meanwhile = std::async(std::launch::async, [&] {
    Answer list = send("GET", "/api/v1/internal/projects/" + project_id + "/edge-changes");
    Answer drawn = send("POST", "/api/v1/internal/context-edges",
                        json{{"source_node_id", c}, {"target_node_id", d}, {"relationship", "related_to"}});
    return std::pair{list, drawn};
  });
  const bool answered = meanwhile.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "requests waited for the rederive";
  // A zero wait only polls. The run must still be held here, or the requests could have been
  // answered after it instead of during it.
  EXPECT_NE(derive.wait_for(0s), std::future_status::ready);
  release.set_value();
  const Answer finished = derive.get();
  // Restored only after the run has finished, so no call can still be inside the gate.
  context_engine::edges::deriver::install_write_gate(std::move(previous));

  const auto [list, drawn] = meanwhile.get();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  EXPECT_EQ(drawn.status, 201) << drawn.body;
  ASSERT_EQ(finished.status, 200) << finished.body;
  // The run had computed both directions, but the user drew one of them before the write. Only the
  // other is added, and the drawn edge keeps its manual origin and empty signals.
  EXPECT_EQ(finished.json()["edges_added"], 1);
  auto kept = edge(c, d, "related_to");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->origin, "manual");
  EXPECT_EQ(kept->signals_json, "{}");
  auto made = edge(d, c, "related_to");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->origin, "auto");
}

TEST_F(EdgeReviewRoutesTest, RefusalsAndFailuresChangeNothing) {
  // The value must be exactly "pending": another status, different case and an empty value are all
  // refused.
  for (const std::string_view status : {"accepted", "PENDING", ""}) {
    Answer refused = send("GET", "/api/v1/internal/projects/" + project_id + "/edge-changes?status=" + std::string(status));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_code(refused), "VALIDATION_ERROR");
    EXPECT_EQ(error_message(refused), "only status=pending is supported in v1, got " + std::string(status));
  }
  // Giving the parameter twice is refused even though the first value is valid.
  EXPECT_EQ(send("GET", "/api/v1/internal/projects/" + project_id + "/edge-changes?status=pending&status=x").status,
            400);
  // An unknown project has an empty list here, not a 404.
  EXPECT_EQ(send("GET", "/api/v1/internal/projects/nobody/edge-changes").body, "[]");
  for (const char* verb : {"accept", "reject"}) {
    Answer missing = review("nope", verb);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_message(missing), "edge_change_event not found: nope");
  }

  // A removal whose edge cannot be deleted for another reason than being gone: nothing is
  // recorded as accepted and the edge stays.
  const std::string a = make_node("Guides", "How to.");
  const std::string b = make_node("Handbook", "What is.");
  // This test never connects a repository, yet two nodes mapped with the same pattern still get an
  // edge in each direction.
  map(a, "g/*");
  const std::string b_mapping = map(b, "g/*");
  ASSERT_EQ(rederive()["edges_added"], 2);
  ASSERT_EQ(send("DELETE", "/api/v1/internal/file-mappings/" + b_mapping).status, 204);
  ASSERT_EQ(rederive()["removals_proposed"], 2);
  const json events = pending();
  {
    auto conn = t.state->db->lock();
    // RAISE(ABORT) undoes the delete and passes its text on as the SQLite error, which is where
    // the message expected below comes from.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER keep_edges BEFORE DELETE ON context_edge BEGIN "
                           "SELECT RAISE(ABORT, 'edge is locked'); END"));
  }
  Answer failed = review(events[0]["id"], "accept");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_code(failed), "INTERNAL_ERROR");
  EXPECT_EQ(error_message(failed), "database error: edge is locked");
  // Accepting is all or nothing: when the delete fails, the event stays pending and can be
  // accepted later, as happens further down.
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_TRUE(edge(events[0]["source_node_id"], events[0]["target_node_id"], "related_to"));
  {
    auto conn = t.state->db->lock();
    // Without this the trigger would also stop the delete request that follows.
    ASSERT_TRUE(conn->exec("DROP TRIGGER keep_edges"));
  }

  // An edge already gone is no obstacle to accepting its removal.
  ASSERT_EQ(send("DELETE", "/api/v1/internal/context-edges/" + events[0]["prior_edge_id"].get<std::string>()).status,
            204);
  EXPECT_EQ(review(events[0]["id"], "accept").status, 204);

  // Rejecting twice: the edge is manual by then, so the second is refused and changes nothing.
  EXPECT_EQ(review(events[1]["id"], "reject").status, 204);
  Answer twice = review(events[1]["id"], "reject");
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(error_message(twice), "no auto edge to promote with id " + events[1]["prior_edge_id"].get<std::string>());
}

// Here nothing calls the rederive route. A topology rebuild is requested, and the background sink
// derives the edges after it.
TEST_F(EdgeReviewRoutesTest, TopologyPassDerivesEdgesWithItsTrigger) {
  write("a/x.rs", "x");
  connect_repo(project_id, repo.string());
  const std::string a = make_node("Guides", "How to.");
  const std::string b = make_node("Handbook", "What is.");
  map(a, "a/*");
  map(b, "a/*");
  // The receiver is moved into the sink, so it can be started only once per test. It has to be
  // running before the wait below can succeed.
  startup::spawn_topology_sink(t.state, std::move(t.receivers.derive_rx), {50ms, 500ms});
  ASSERT_EQ(send("POST", "/api/v1/internal/project/" + project_id + "/topology/rebuild").status, 202);
  std::optional<db::context_edge::ContextEdge> made;
  // The rebuild answers 202 before the work is done, so the edge is polled for. 200 rounds of 20
  // ms allow about 4 seconds, and the loop stops as soon as the edge appears.
  for (int i = 0; i < 200 && !made; ++i) {
    std::this_thread::sleep_for(20ms);
    made = edge(a, b, "related_to");
  }
  ASSERT_TRUE(made);
  // Exactly one finished run with the manual trigger must be on record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE trigger = 'manual' AND completed_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace quorvane::api::handlers::edge_change
