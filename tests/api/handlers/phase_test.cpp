/*
 * These tests call the phase handlers directly with hand-built requests and check two things: the
 * response, and what the call left behind in the main database, the version log and the recorded
 * follow-up steps. The database and the follow-ups come from the fixture, where phases set up with
 * `make_phase` bypass the handlers and so leave no events of their own. That is why event counts
 * can be exact. Snapshots are taken apart from the write that asks for them, so they are read only
 * after waiting for the taker. A test that opens its own connection before another handler call
 * does so in an inner scope or lambda.
 */
#include "api/handlers/phase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers/planning_fixture.h"
#include "db/milestone_request.h"
#include "db/project_import.h"
#include "snapshot/snapshot_taker.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers::phase {
namespace {

using nlohmann::json;

class PhaseHandlersTest : public testing::PlanningHandlersTest {
 protected:
  // The body goes through nlohmann::json, which sorts object keys and keeps one value per key.
  // Tests that depend on member order or on a repeated key build the request from raw text
  // instead.
  Response create(const json& body) {
    Request request = json_request("POST", body.dump());
    return create_phase(t.state, request);
  }
  Response update(const std::string& id, const json& body) {
    Request request = json_request("PUT", body.dump(), {{"id", id}});
    return update_phase(t.state, request);
  }
  Response list(const std::string& project_id, const std::string& query) {
    Request request = plain("GET", {{"project_id", project_id}}, query);
    return list_phases(t.state, request);
  }
  // The snapshots the writes so far brought about, once they are taken.
  std::vector<db::version::SpecSnapshot> snapshots() {
    // A write can answer before its snapshot is stored, so reading without this wait would race
    // with the taker. It needs a taker in the state: a test that resets `t.state->snapshots` has
    // to read the version database itself.
    t.state->snapshots->wait_idle();
    auto conn = t.state->version_db.lock();
    return *db::version::list_snapshots(*conn);
  }
};

TEST_F(PhaseHandlersTest, CreateAnswersThePhaseWithOneEventAndOneSearchRow) {
  {
    // Gives p1 a repository path, which is what the digest root is compared with further down. The
    // inner scope ends the connection's use before the handler runs.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, p1, "/repos/one"));
  }
  Response response = create({{"project_id", p1}, {"name", "Design"}, {"phase_order", 1}});
  ASSERT_EQ(response.status, 201) << response.body;

  // The members in their record order, read from the text as sent.
  const char* order[] = {"id",           "project_id",   "name",       "phase_order", "status",
                         "description",  "acceptance_criteria",      "boundary",    "deliverables",
                         "dependencies", "created_at",   "updated_at", "path_globs"};
  // Each key must be found no earlier than the one before it. The search text includes both quotes
  // and the colon, so looking for "id" does not stop inside "project_id". Parsing first would lose
  // the order, because nlohmann::json sorts keys.
  std::size_t last = 0;
  for (const char* key : order) {
    auto at = response.body.find(fmt::format("\"{}\":", key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  json body = body_of(response);
  // Thirteen is the length of `order`, so together with the loop above this shows that the answer
  // has no further members.
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body["status"], "pending");
  // The list fields are strings that hold JSON text, not arrays; one left out of the request comes
  // back as the two characters `[]`.
  EXPECT_EQ(body["deliverables"], "[]");
  EXPECT_EQ(body["path_globs"], "[]");
  EXPECT_EQ(body["phase_order"], 1);
  const std::string id = body["id"];

  auto logged = events("phase", id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(logged[0].actor, "user");
  // The fixture's index step writes to the real table, so a second indexing that added a row would
  // show up here as 2.
  EXPECT_EQ(count_main(fmt::format(
                "SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'phase' AND entity_id = '{}'", id)),
            1);
  EXPECT_EQ(exports, std::vector<std::string>{p1});
  EXPECT_EQ(export_bases.front(), t.dir.path());
  // The digest is rebuilt in the project's root, never in the data directory.
  EXPECT_EQ(digest_roots, std::vector<std::filesystem::path>{"/repos/one"});
  // Creating a pending phase is no milestone.
  EXPECT_TRUE(snapshots().empty());
}

TEST_F(PhaseHandlersTest, CreateRefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;  // the error message, or the start of a plain-text refusal
  };
  // Holds the members without their braces, so each case can add its own. In the format strings
  // `{{` gives a literal brace and `{}` the argument: `{{{},"name":""}}` becomes
  // `{"project_id":"...","phase_order":1,"name":""}`.
  const std::string base = fmt::format(R"("project_id":"{}","phase_order":1)", p1);
  // The size cases are one byte over their limits, 256 against 255 and 50001 against 50000. The
  // byte-order mark is written as a JSON escape, so it becomes a real character only once the body
  // is decoded; nlohmann's parser skips a leading mark, so a plain parse of that text would accept
  // it. The repeated name can only be sent as raw text.
  const std::vector<Case> cases = {
      {"empty name", fmt::format(R"({{{},"name":""}})", base), 400, "name must not be empty"},
      {"256-byte name", fmt::format(R"({{{},"name":"{}"}})", base, std::string(256, 'n')), 400,
       "name exceeds maximum size of 255 bytes"},
      {"50001-byte boundary", fmt::format(R"({{{},"name":"n","boundary":"{}"}})", base, std::string(50001, 'b')), 400,
       "boundary exceeds maximum size of 50000 bytes"},
      {"unfinished deliverables", fmt::format(R"({{{},"name":"n","deliverables":"["}})", base), 400,
       "deliverables is not valid JSON"},
      {"dependencies after a byte-order mark", fmt::format(R"({{{},"name":"n","dependencies":"\ufeff[]"}})", base), 400,
       "dependencies is not valid JSON"},
      {"task status", fmt::format(R"({{{},"name":"n","status":"done"}})", base), 400,
       "invalid phase status 'done': must be pending, active, complete, or skipped"},
      {"unknown project", R"({"project_id":"nope","name":"n","phase_order":1})", 404, "project not found: nope"},
      {"no order", fmt::format(R"({{"project_id":"{}","name":"n"}})", p1), 422,
       "Failed to deserialize the JSON body into the target type: missing field `phase_order`"},
      {"fractional order", fmt::format(R"({{"project_id":"{}","name":"n","phase_order":1.5}})", p1), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"repeated name", fmt::format(R"({{{},"name":"a","name":"b"}})", base), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = json_request("POST", c.body);
    Response response = create_phase(t.state, request);
    EXPECT_EQ(response.status, c.status) << response.body;
    // A body that does not fit the record is refused in plain text, while the other refusals carry
    // a JSON error object. `error_message` would throw on the plain text, so the two kinds are
    // read differently.
    if (c.status == 422) {
      EXPECT_TRUE(response.body.starts_with(c.message)) << response.body;
    } else {
      EXPECT_TRUE(error_message(response).starts_with(c.message)) << response.body;
    }
  }
  Request untyped = json_request("POST", fmt::format(R"({{{},"name":"n"}})", base));
  // The body is a valid one and only the headers are emptied, so the 415 can come from nothing but
  // the absent content type.
  untyped.headers = Headers();
  Response response = create_phase(t.state, untyped);
  EXPECT_EQ(response.status, 415);
  EXPECT_EQ(response.body, "Expected request with `Content-Type: application/json`");

  // Checked once after all the refusals: a single phase or event stored by any of them would make
  // a count nonzero.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM phase"), 0);
  EXPECT_EQ(count_version("SELECT COUNT(*) FROM spec_event"), 0);
  EXPECT_TRUE(exports.empty());
}

// A body of the wrong shape is refused naming the record it should have been.
TEST_F(PhaseHandlersTest, BodiesOfTheWrongShapeNameTheirRecord) {
  // Gives the update cases an id that exists; it is also the first of the two phases counted at
  // the end.
  auto p = make_phase(p1, "Design");
  struct Case {
    std::string name;
    bool create;
    std::string body;
    std::string reason;
  };
  // Both records take nine elements in their array form, so three is too short and ten too long.
  // The length is refused even though every null in the long array could stand for an omitted
  // field.
  const std::vector<Case> cases = {
      {"number to create", true, "5", "invalid type: integer `5`, expected struct CreatePhaseRequest"},
      {"text to update", false, R"("x")", "invalid type: string, expected struct UpdatePhaseRequest"},
      {"short array to create", true, fmt::format(R"(["{}","n",1])", p1),
       "invalid length 3, expected struct CreatePhaseRequest with 9 elements"},
      {"long array to update", false, "[null,null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected struct UpdatePhaseRequest with 9 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = json_request(c.create ? "POST" : "PUT", c.body, {{"id", p.id}});
    Response response = c.create ? create_phase(t.state, request) : update_phase(t.state, request);
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.body, "Failed to deserialize the JSON body into the target type: " + c.reason);
  }
  // The array form of the right length is read field by field.
  Request positional = json_request(
      "POST", fmt::format(R"(["{}","Build",2,null,null,null,null,null,null])", p1));
  Response created = create_phase(t.state, positional);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(body_of(created)["name"], "Build");
  // "Design" from the setup and "Build" from the array; the refused bodies added none.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM phase"), 2);
}

TEST_F(PhaseHandlersTest, CompletingAPhaseLogsFieldsInOrderAndTakesOneMilestone) {
  auto p = make_phase(p1, "Design");
  auto t1 = make_task(p.id, "Draft");
  ASSERT_EQ(update(p.id, {{"status", "active"}}).status, 200);

  // Raw text keeps status ahead of name. The events below come out as name, then status, so their
  // order follows the record and not the body. A json object would have sorted the keys and hidden
  // the difference.
  Request request = json_request("PUT", R"({"status":"complete","name":"D2"})", {{"id", p.id}});
  // The part before the colon is logged as the actor and the rest as its detail.
  request.headers.add("X-Quorvane-Actor", "agent:claude");
  Response response = update_phase(t.state, request);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response)["name"], "D2");

  auto logged = events("phase", p.id);
  // Event 0 is the earlier change from pending to active; events 1 and 2 belong to the request
  // that renames and completes.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].field_changed, "name");
  EXPECT_EQ(logged[1].old_value, "Design");
  EXPECT_EQ(logged[1].new_value, "D2");
  EXPECT_EQ(logged[1].actor, "agent");
  EXPECT_EQ(logged[1].actor_detail, "claude");
  EXPECT_EQ(logged[2].field_changed, "status");
  EXPECT_EQ(logged[2].old_value, "active");
  EXPECT_EQ(logged[2].new_value, "complete");

  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "milestone");
  // The label carries the name given in the same update, not the "Design" that was stored before
  // it.
  EXPECT_EQ(taken[0].label, "milestone: phase 'D2' completed");
  // The snapshot holds the whole planning state as it stands after the update.
  json document = json::parse(taken[0].project_state);
  for (const char* key :
       {"projects", "phases", "tasks", "decisions", "hooks", "context_nodes", "context_edges", "file_mappings"}) {
    EXPECT_TRUE(document[key].is_array()) << key;
  }
  // Both fixture projects are there although only p1 had a change: a milestone is not limited to
  // the project of its phase.
  EXPECT_EQ(document["projects"].size(), 2u);
  ASSERT_EQ(document["phases"].size(), 1u);
  EXPECT_EQ(document["phases"][0]["status"], "complete");
  // The stored form has to be readable as a phase again, not just look like one.
  EXPECT_TRUE(db::phase::phase_from_json(document["phases"][0]));
  ASSERT_EQ(document["tasks"].size(), 1u);
  EXPECT_EQ(document["tasks"][0]["id"], t1.id);

  // Completing again, or an empty body, takes no snapshot; the empty body logs nothing.
  EXPECT_EQ(update(p.id, {{"status", "complete"}}).status, 200);
  EXPECT_EQ(update(p.id, json::object()).status, 200);
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(events("phase", p.id).size(), 3u);
  // Leaving and re-entering "complete" is a new milestone.
  EXPECT_EQ(update(p.id, {{"status", "active"}}).status, 200);
  EXPECT_EQ(update(p.id, {{"status", "complete"}}).status, 200);
  EXPECT_EQ(snapshots().size(), 2u);
}

// The milestone is asked for on disk with the completion: a process that ends before the
// snapshot lands (here: no taker at all) leaves the request, and the next start takes it once.
TEST_F(PhaseHandlersTest, AMilestoneTheProcessEndedBeforeIsTakenAtTheNextStartOnce) {
  auto p = make_phase(p1, "Design");
  // Opens the connection only for the length of the call, so that the update and the taker can use
  // the database in between.
  auto pending = [&] {
    auto conn = t.state->db->lock();
    return *db::milestone_request::list_pending_milestones(*conn);
  };
  // Plays a restart by building a new taker over the same databases. The returned number counts
  // the requests it picked up, not the snapshots it took; the two differ in the last part of this
  // test.
  auto next_start = [&] {
    snapshot::SnapshotTaker taker(snapshot::Databases{*t.state->db, t.state->read_db.get(), t.state->version_db});
    const std::size_t queued = taker.resume_milestones();
    taker.wait_idle();
    return queued;
  };
  // `snapshots()` cannot be used here, since it waits on the state's own taker, which this test
  // removes.
  auto milestones = [&] {
    auto conn = t.state->version_db.lock();
    return *db::version::list_snapshots(*conn);
  };

  // With no taker in the state the update still answers 200, and the request it stored is all that
  // remains of the milestone.
  t.state->snapshots.reset();
  ASSERT_EQ(update(p.id, {{"status", "complete"}}).status, 200);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_TRUE(milestones().empty());

  EXPECT_EQ(next_start(), 1u);
  auto taken = milestones();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "milestone");
  EXPECT_EQ(taken[0].label, "milestone: phase 'Design' completed");
  EXPECT_TRUE(pending().empty());
  // The request went away with the first start, so another start finds nothing to resume.
  EXPECT_EQ(next_start(), 0u);

  // A request whose snapshot landed before the process ended (it died removing the request) is
  // only removed: the milestone is not taken twice.
  {
    auto conn = t.state->db->lock();
    // The label and phase id repeat those of the snapshot already stored, which makes this row the
    // leftover of a milestone that was in fact taken.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO milestone_snapshot_request (label, log_key, log_value, requested_at) VALUES (?1, 'phase_id', ?2, "
        "'2000-01-01T00:00:00.000Z')",
        taken[0].label, p.id));
  }
  // One request is picked up, yet the snapshot count stays at 1 and the request is gone.
  EXPECT_EQ(next_start(), 1u);
  EXPECT_EQ(milestones().size(), 1u);
  EXPECT_TRUE(pending().empty());
}

// With a taker, the request is removed once its snapshot is stored.
TEST_F(PhaseHandlersTest, AStoredMilestoneLeavesNoRequest) {
  auto p = make_phase(p1, "Design");
  ASSERT_EQ(update(p.id, {{"status", "complete"}}).status, 200);
  // This waits for the taker, so the table of requests is read after its work is over. The
  // connection is opened only afterwards and is not held during the wait.
  ASSERT_EQ(snapshots().size(), 1u);
  auto conn = t.state->db->lock();
  EXPECT_TRUE(db::milestone_request::list_pending_milestones(*conn)->empty());
}

TEST_F(PhaseHandlersTest, UpdateLogsStoredTextsAndChecksInTheRightOrder) {
  auto p = make_phase(p1, "Design", 1);
  // The unchanged name logs nothing, which leaves two events for three members. The order is
  // logged as text, "1" to "2". The deliverables keep the text as sent: `[ ]` counts as a change
  // from `[]` although both are empty arrays.
  ASSERT_EQ(update(p.id, {{"phase_order", 2}, {"deliverables", "[ ]"}, {"name", "Design"}}).status, 200);
  auto logged = events("phase", p.id);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].field_changed, "phase_order");
  EXPECT_EQ(logged[0].old_value, "1");
  EXPECT_EQ(logged[0].new_value, "2");
  EXPECT_EQ(logged[1].field_changed, "deliverables");
  EXPECT_EQ(logged[1].old_value, "[]");
  EXPECT_EQ(logged[1].new_value, "[ ]");

  struct Case {
    std::string id;
    json body;
    int status;
    std::string message;
  };
  // The two "missing" cases fix the order of checks. An empty name is refused with 400 before the
  // phase is looked up, while an unknown status gives way to the 404 and so is checked after the
  // lookup. Statuses are case-sensitive: "Complete" is refused.
  const std::vector<Case> cases = {
      {"missing", {{"status", "finished"}}, 404, "phase not found: missing"},
      {"missing", {{"name", ""}}, 400, "name must not be empty"},
      {p.id, {{"status", "Complete"}}, 400,
       "invalid phase status 'Complete': must be pending, active, complete, or skipped"},
      {p.id, {{"path_globs", "{"}}, 400, "path_globs is not valid JSON"},
  };
  for (const auto& c : cases) {
    Response response = update(c.id, c.body);
    EXPECT_EQ(response.status, c.status) << c.body.dump();
    EXPECT_EQ(error_message(response), c.message);
  }
  // Still the two events from the first update; the refusals logged nothing.
  EXPECT_EQ(events("phase", p.id).size(), 2u);
}

TEST_F(PhaseHandlersTest, FailedVersionLogAnswers500ButKeepsThePhase) {
  // Comes after the fixture's setup and before the request, so the event is the first step to
  // fail. The phase row and its search row are kept, and the export is not reached.
  break_version_log();
  Response response = create({{"project_id", p1}, {"name", "Design"}, {"phase_order", 1}});
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(error_message(response).starts_with("version log failed: ")) << response.body;
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM phase"), 1);
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'phase'"), 1);
  EXPECT_TRUE(exports.empty());
}

TEST_F(PhaseHandlersTest, FailedMirrorIsOnlyAWarning) {
  // The export step reads this flag when it runs, so setting it after `SetUp` is enough.
  fail_exports = true;
  testing::LogCapture logs;
  Response response = create({{"project_id", p1}, {"name", "Design"}, {"phase_order", 1}});
  EXPECT_EQ(response.status, 201);
  auto warned = logs.find("markdown export failed after phase create");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "I/O error: disk full");
}

TEST_F(PhaseHandlersTest, PagesKeepPhasesSharingAnOrderAndRefuseBadCursors) {
  // The ties and the negative order are deliberate, and "e" is inserted last but must be listed
  // first. Neither insertion order nor name order would therefore pass.
  const std::vector<std::pair<std::string, int64_t>> phases = {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 3}, {"e", -2}};
  for (const auto& [name, order] : phases) make_phase(p1, name, order);
  // Shares order 2 with "b" and "c" but belongs to the other project, so it must not turn up in
  // the pages.
  make_phase(p2, "other", 2);

  std::vector<std::string> seen;
  std::string query = "limit=2";
  // Five phases at two a page need three pages (2, 2, 1). The bound of ten makes a cursor that
  // does not advance end in a failed comparison instead of an endless loop.
  for (int pages = 0; pages < 10; ++pages) {
    Response response = list(p1, query);
    ASSERT_EQ(response.status, 200) << response.body;
    json page = body_of(response);
    for (const auto& phase : page["data"]) seen.push_back(phase["name"]);
    if (!page["has_more"].get<bool>()) {
      EXPECT_TRUE(page["next_cursor"].is_null());
      break;
    }
    // The cursor is handed back exactly as received; the test does not depend on its form.
    query = "limit=2&after=" + page["next_cursor"].get<std::string>();
  }
  // Every phase once, in phase order; the two of order 2 by id.
  std::vector<std::string> expected;
  {
    auto conn = t.state->db->lock();
    // Held here: a range over the value of a temporary result would outlive the result.
    auto phases = db::phase::list_phases(*conn, p1);
    ASSERT_TRUE(phases);
    for (const auto& phase : *phases) expected.push_back(phase.name);
  }
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(expected.front(), "e");
  EXPECT_EQ(expected.back(), "d");
  EXPECT_EQ(seen, expected);

  // Exactly a page's worth: no further page announced.
  json exact = body_of(list(p1, "limit=5"));
  EXPECT_FALSE(exact["has_more"].get<bool>());
  // A limit of 0 is raised to 1, whereas a negative one is refused below.
  EXPECT_EQ(body_of(list(p1, "limit=0"))["data"].size(), 1u);
  // A bare order also works as a cursor. It skips everything of that order, so -2 drops "e" and
  // leaves four.
  EXPECT_EQ(body_of(list(p1, "after=-2"))["data"].size(), 4u);
  // An unknown project gives an empty page, not a 404.
  EXPECT_EQ(body_of(list("unknown", ""))["data"].size(), 0u);

  // An `after` that is present but empty is refused too; it does not mean the first page.
  for (const std::string after : {"abc", "", "1.5"}) {
    Response response = list(p1, "after=" + after);
    EXPECT_EQ(response.status, 400) << after;
    EXPECT_EQ(body_of(response)["error"]["code"], "VALIDATION_ERROR");
  }
  EXPECT_EQ(list(p1, "limit=-1").status, 400);
}

TEST_F(PhaseHandlersTest, AgentsSeeOnlyTheirOwnProject) {
  auto mine = make_phase(p1, "Mine");
  auto theirs = make_phase(p2, "Theirs");

  Request own = scoped(plain("GET", {{"id", mine.id}}), p1);
  EXPECT_EQ(get_phase_mcp(t.state, own).status, 200);
  // Another project's phase and one that does not exist get the same status and wording, so the
  // answer does not tell an agent which ids exist elsewhere.
  for (const std::string& id : {theirs.id, std::string("missing")}) {
    Request request = scoped(plain("GET", {{"id", id}}), p1);
    Response response = get_phase_mcp(t.state, request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(error_message(response), fmt::format("phase {} not found", id));
  }
  // The same phase is served through `get_phase`, whose request carries no project scope.
  Request desktop = plain("GET", {{"id", theirs.id}});
  EXPECT_EQ(get_phase(t.state, desktop).status, 200);

  // The token's project counts; a project_id in the query does not.
  Request listing = scoped(plain("GET", {}, "project_id=" + p2), p1);
  json page = body_of(list_phases_mcp(t.state, listing));
  ASSERT_EQ(page["data"].size(), 1u);
  EXPECT_EQ(page["data"][0]["id"], mine.id);
}

TEST_F(PhaseHandlersTest, DeleteRemovesTasksAndLogsOneEvent) {
  auto p = make_phase(p1, "Design");
  make_task(p.id);
  {
    auto conn = t.state->db->lock();
    // `make_phase` writes no search row, so one is added by hand; otherwise the count of 0 after
    // the delete would prove nothing.
    ASSERT_TRUE(db::search::index_entity(*conn, "phase", p.id, "Design", ""));
  }
  Request request = plain("DELETE", {{"id", p.id}});
  request.headers.add("X-Quorvane-Actor", "agent:claude");
  Response response = delete_phase(t.state, request);
  ASSERT_EQ(response.status, 204) << response.body;
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'phase'"), 0);
  auto logged = events("phase", p.id);
  // The phase was made without the handler, so the delete is the only event, and the removed task
  // adds none under the phase.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "delete");
  EXPECT_EQ(logged[0].field_changed, std::nullopt);
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude");
  // The request names only the phase. Its project must still reach the export although the phase
  // row is gone by the end.
  EXPECT_EQ(exports, std::vector<std::string>{p1});

  Request again = plain("DELETE", {{"id", p.id}});
  Response second = delete_phase(t.state, again);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(error_message(second), "phase not found: " + p.id);
  // The refused second delete adds no event.
  EXPECT_EQ(events("phase", p.id).size(), 1u);
}

TEST_F(PhaseHandlersTest, LogSpansCarryIdsNotHeadersOrTokens) {
  testing::LogCapture logs;
  // The empty name is there to force a failure, so that an error record with its spans gets
  // written while the token header is on the request.
  Request request = json_request("POST", fmt::format(R"({{"project_id":"{}","name":"","phase_order":1}})", p1));
  request.headers.add("X-Quorvane-Local-Token", "secret-local-token");
  EXPECT_EQ(create_phase(t.state, request).status, 400);
  auto errors = logs.find("create_phase");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("error"), "bad request: name must not be empty");
  ASSERT_FALSE(errors[0].spans.empty());
  const auto& span = errors[0].spans.back();
  EXPECT_EQ(span.name, "create_phase");
  // Searches every captured record and span, not just the error. Values are dumped to text first,
  // so a token nested inside a structured value would be found as well.
  for (const auto& record : logs.records()) {
    for (const auto& s : record.spans) {
      for (const auto& field : s.fields) EXPECT_EQ(field.value.dump().find("secret-local-token"), std::string::npos);
    }
    for (const auto& field : record.fields) EXPECT_EQ(field.value.dump().find("secret-local-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::phase
