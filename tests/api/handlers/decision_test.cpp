/*
 * Calls the decision handlers directly with hand-built requests, then checks the answer together
 * with what the call left behind: the row in decision_log, the events in the version log, and the
 * recorded markdown exports and digest roots. The fixture's wrappers build the request for the
 * user routes and for the agent routes, whose project comes from a token. Tests seed through the
 * same create handler, so a seeded decision already has its create event, and later event counts
 * include it. Recorded exports pile up in the same way, so tests that look at them afterwards
 * clear them or note their number first.
 */
#include "api/handlers/decision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers/planning_fixture.h"
#include "db/decision.h"
#include "db/project_import.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers::decision {
namespace {

using nlohmann::json;
using workflows::followups::MirrorFiles;

// Wraps each handler in a call that takes plain values, so a test reads as a list of requests. The
// wrappers check nothing themselves; only made() and pages() hold expectations.
class DecisionHandlersTest : public testing::PlanningHandlersTest {
 protected:
  Response create(const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request = json_request("POST", body.dump());
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return create_decision(t.state, request);
  }
  // The token's project and the body's project_id are given separately, so a test can make them
  // disagree.
  Response create_as_agent(const std::string& token_project, const json& body) {
    Request request = scoped(json_request("POST", body.dump()), token_project);
    return create_decision_mcp(t.state, request);
  }
  Response update(const std::string& id, const json& body) {
    Request request = json_request("PUT", body.dump(), {{"id", id}});
    return update_decision_handler(t.state, request);
  }
  Response remove(const std::string& id) {
    Request request = plain("DELETE", {{"id", id}});
    return delete_decision(t.state, request);
  }
  Response get(const std::string& id) {
    Request request = plain("GET", {{"id", id}});
    return get_decision_by_id(t.state, request);
  }
  Response list(const std::string& project_id, const std::string& query) {
    Request request = plain("GET", {{"project_id", project_id}}, query);
    return list_decisions(t.state, request);
  }
  std::string made(const std::string& project, const std::string& text) {
    Response response = create({{"project_id", project}, {"decision", text}, {"rationale", "r"}});
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one. A refused create therefore fails here and the test goes on with
    // an empty id.
    EXPECT_EQ(response.status, 201) << response.body;
    return body_of(response).value("id", "");
  }
  // The ids of every page, following next_cursor from `first_query`.
  std::vector<std::vector<std::string>> pages(const std::string& project, const std::string& first_query) {
    std::vector<std::vector<std::string>> out;
    std::string query = first_query;
    // Bounds the walk at 50 pages, so a cursor that never moves on ends in a failed comparison
    // instead of an endless loop.
    for (int guard = 0; guard < 50; ++guard) {
      Response response = list(project, query);
      EXPECT_EQ(response.status, 200) << response.body;
      const json page = body_of(response);
      std::vector<std::string> ids;
      for (const auto& row : page["data"]) ids.push_back(row["id"]);
      out.push_back(std::move(ids));
      if (!page["has_more"].get<bool>()) {
        // The last page must say so twice: has_more is false and there is no cursor to follow.
        EXPECT_TRUE(page["next_cursor"].is_null());
        break;
      }
      // The limit is taken from the size of the page just read, since `first_query` is not parsed.
      // After "limit=1" gave one row, the next query is "limit=1&after=" and the cursor.
      query = "limit=" + std::to_string(out.back().size()) + "&after=" + page["next_cursor"].get<std::string>();
    }
    return out;
  }
};

TEST_F(DecisionHandlersTest, CreateStoresDefaultsLogsOneEventAndRewritesTheDecisionLog) {
  {
    // The inner block gives the connection back before create() runs on the same database. The
    // repo connection stored here is where the "/repos/one" digest root expected at the end comes
    // from.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, p1, "/repos/one"));
  }
  Response response = create({{"project_id", p1}, {"decision", ""}, {"rationale", ""}, {"forbids", R"(["x"])"}},
                             {{"X-Quorvane-Actor", "agent:claude"}});
  ASSERT_EQ(response.status, 201) << response.body;
  const char* order[] = {"id",      "project_id", "task_id",    "decision",   "rationale",
                         "alternatives_considered", "made_by", "agent_name", "created_at", "forbids"};
  // Member order is checked on the raw text, because nlohmann::json sorts object keys when
  // parsing. Each key must start no earlier than the one before it. The quotes and colon are part
  // of the search, so "id" does not match inside "project_id".
  std::size_t last = 0;
  for (const char* key : order) {
    auto at = response.body.find(fmt::format("\"{}\":", key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  const json body = body_of(response);
  // Ten is also the number of keys in `order`, so the answer has no member beyond those.
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["decision"], "");
  EXPECT_EQ(body["made_by"], "user");
  // The request did send a forbids value, but create does not take it: a new decision starts with
  // an empty list, and an update fills it.
  EXPECT_EQ(body["forbids"], "[]");
  EXPECT_EQ(body["alternatives_considered"], "");
  EXPECT_TRUE(body["task_id"].is_null());
  EXPECT_TRUE(body["agent_name"].is_null());

  auto logged = events("decision", body["id"]);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  // The header "agent:claude" is split at the colon into actor and detail. It affects the event
  // only: made_by above is still "user".
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude");
  EXPECT_EQ(exports, std::vector<std::string>{p1});
  EXPECT_EQ(export_files, std::vector<MirrorFiles>{MirrorFiles::Decisions});
  EXPECT_EQ(export_bases.front(), t.dir.path());
  EXPECT_EQ(digest_roots, std::vector<std::filesystem::path>{"/repos/one"});
  // Decisions are not searchable.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM specs_fts"), 0);
}

TEST_F(DecisionHandlersTest, CreateRefusalsStoreNothing) {
  // This task really exists, but under p2, which sets its refusal apart from that of a task found
  // nowhere.
  auto other_task = make_task(make_phase(p2, "Other").id);
  struct Case {
    std::string name;
    json body;
    int status;
    std::string message;
  };
  std::string euros;  // 3334 characters of three bytes each: 10002 bytes
  // Counted in characters this text would pass, 3334 being far below 10000; counted in bytes it is
  // 2 over.
  for (int i = 0; i < 3334; ++i) euros += "\u20AC";
  // The oversized ASCII texts are one byte over their limit. An unknown project answers 404, but a
  // bad task id answers 400. An empty task id counts as an id that was given, not as no task,
  // which is why its message has two spaces after "task".
  const std::vector<Case> cases = {
      {"10001-byte decision", {{"project_id", p1}, {"decision", std::string(10001, 'd')}, {"rationale", ""}}, 400,
       "decision exceeds maximum size of 10000 bytes"},
      {"fewer characters than bytes", {{"project_id", p1}, {"decision", euros}, {"rationale", ""}}, 400,
       "decision exceeds maximum size of 10000 bytes"},
      {"50001-byte rationale", {{"project_id", p1}, {"decision", "d"}, {"rationale", std::string(50001, 'r')}}, 400,
       "rationale exceeds maximum size of 50000 bytes"},
      {"50001-byte alternatives",
       {{"project_id", p1}, {"decision", "d"}, {"rationale", ""}, {"alternatives_considered", std::string(50001, 'a')}},
       400, "alternatives_considered exceeds maximum size of 50000 bytes"},
      {"capitalised made_by", {{"project_id", p1}, {"decision", "d"}, {"rationale", ""}, {"made_by", "User"}}, 400,
       "invalid made_by 'User': must be 'user' or 'agent'"},
      {"system made_by", {{"project_id", p1}, {"decision", "d"}, {"rationale", ""}, {"made_by", "system"}}, 400,
       "invalid made_by 'system': must be 'user' or 'agent'"},
      {"another project's task", {{"project_id", p1}, {"task_id", other_task.id}, {"decision", "d"}, {"rationale", ""}},
       400, fmt::format("task {} belongs to another project", other_task.id)},
      {"unknown project", {{"project_id", "nope"}, {"decision", "d"}, {"rationale", ""}}, 404, "project not found: nope"},
      // A task that exists nowhere is named, not reported as the table's foreign key.
      {"unknown task", {{"project_id", p1}, {"task_id", "no-such-task"}, {"decision", "d"}, {"rationale", ""}}, 400,
       "task no-such-task is not a task of this project"},
      {"empty task id", {{"project_id", p1}, {"task_id", ""}, {"decision", "d"}, {"rationale", ""}}, 400,
       "task  is not a task of this project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = create(c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    // Compares the beginning only, so a message may go on after the expected text.
    EXPECT_TRUE(error_message(response).starts_with(c.message)) << response.body;
  }
  Response missing = create({{"project_id", p1}, {"decision", "d"}});
  EXPECT_EQ(missing.status, 422);
  // A body that does not fit the request type is answered in plain text, so the whole body is
  // compared instead of using error_message().
  EXPECT_EQ(missing.body, "Failed to deserialize the JSON body into the target type: missing field `rationale`");

  // Plain zeros will do here: the test stores no decision of its own, and the phase and task
  // helpers leave no spec_event behind.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM decision_log"), 0);
  EXPECT_EQ(count_version("SELECT COUNT(*) FROM spec_event"), 0);
  EXPECT_TRUE(exports.empty());
}

TEST_F(DecisionHandlersTest, SizesAreCountedInBytesUpToTheLimit) {
  std::string accepted(9998, 'd');
  accepted += "\u00E9";  // two bytes: exactly 10000
  // The rationale sits exactly on its own limit of 50000, so both limits are shown to be
  // inclusive.
  Response response = create({{"project_id", p1}, {"decision", accepted}, {"rationale", std::string(50000, 'r')}});
  EXPECT_EQ(response.status, 201) << response.body.substr(0, 200);
  // SQLite's length() counts characters in text, which would give 9999 here. The cast to BLOB
  // makes it count bytes: 9998 + 2 = 10000.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM decision_log WHERE length(CAST(decision AS BLOB)) = 10000"), 1);
}

TEST_F(DecisionHandlersTest, TheOwnProjectsTaskAndAnAgentNameAreKept) {
  // The accepted counterpart of the task refusals: this task's phase belongs to p1, the project
  // named in the body.
  auto task = make_task(make_phase(p1, "Build").id);
  Response response = create({{"project_id", p1},
                              {"task_id", task.id},
                              {"decision", "Use SQLite"},
                              {"rationale", "embedded"},
                              {"made_by", "agent"},
                              {"agent_name", "codex"}});
  ASSERT_EQ(response.status, 201) << response.body;
  const json body = body_of(response);
  EXPECT_EQ(body["task_id"], task.id);
  EXPECT_EQ(body["made_by"], "agent");
  EXPECT_EQ(body["agent_name"], "codex");
}

TEST_F(DecisionHandlersTest, AgentRouteChecksTheTokensProjectFirst) {
  auto other_task = make_task(make_phase(p2, "Other").id);
  // Another project's id is refused before any size check, and nothing is stored.
  Response foreign = create_as_agent(p1, {{"project_id", p2}, {"decision", std::string(10001, 'd')}, {"rationale", ""}});
  // The body is wrong in two ways, a foreign project and an oversized decision. A 403 instead of a
  // 400 shows which check runs first.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(body_of(foreign)["error"]["code"], "FORBIDDEN");
  EXPECT_EQ(error_message(foreign), "project token does not match requested project");

  // Here the token and the body agree on p1, so the request gets as far as the task check and is
  // refused as on the user route.
  Response task_elsewhere =
      create_as_agent(p1, {{"project_id", p1}, {"task_id", other_task.id}, {"decision", "d"}, {"rationale", ""}});
  EXPECT_EQ(task_elsewhere.status, 400);
  EXPECT_EQ(error_message(task_elsewhere), fmt::format("task {} belongs to another project", other_task.id));
  // quorvane_log_decision with a task id the agent made up: a tool error naming the task.
  Response unknown_task =
      create_as_agent(p1, {{"project_id", p1}, {"task_id", "t-made-up"}, {"decision", "d"}, {"rationale", ""}});
  EXPECT_EQ(unknown_task.status, 400);
  EXPECT_EQ(error_message(unknown_task), "task t-made-up is not a task of this project");
  // Has to stand before the accepted create below, which adds a row.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM decision_log"), 0);

  // An agent that does not say who made it still stores "user".
  Response own = create_as_agent(p1, {{"project_id", p1}, {"decision", "d"}, {"rationale", ""}});
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_EQ(body_of(own)["made_by"], "user");

  // Without any token project the answer is 401; the 403 above is for a token of the wrong
  // project.
  Request unscoped = json_request("POST", json{{"project_id", p1}, {"decision", "d"}, {"rationale", ""}}.dump());
  EXPECT_EQ(create_decision_mcp(t.state, unscoped).status, 401);
}

TEST_F(DecisionHandlersTest, UpdateLogsEachChangedFieldAndChecksMergedSizes) {
  const std::string id = made(p1, "Use SQLite");
  exports.clear();

  // Only the rationale changes: one event of that field.
  Response response = update(id, {{"rationale", "embedded, no server"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response)["rationale"], "embedded, no server");
  auto logged = events("decision", id);
  // Event 0 is the create made by made(), event 1 this update. The old value "r" is the rationale
  // that made() stores.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event_type, "update");
  EXPECT_EQ(logged[1].field_changed, "rationale");
  EXPECT_EQ(logged[1].old_value, "r");
  EXPECT_EQ(logged[1].new_value, "embedded, no server");
  EXPECT_EQ(export_files.back(), MirrorFiles::Decisions);

  // The empty object rewrites nothing visible and logs nothing, but still refreshes the mirror.
  const std::size_t exported = exports.size();
  Response unchanged = update(id, json::object());
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_EQ(events("decision", id).size(), 2u);
  EXPECT_EQ(exports.size(), exported + 1);

  // forbids is stored as sent; an empty decision text is fine.
  Response forbids = update(id, {{"forbids", R"([ "src/db/**" ])"}, {"decision", ""}});
  ASSERT_EQ(forbids.status, 200) << forbids.body;
  EXPECT_EQ(body_of(forbids)["forbids"], R"([ "src/db/**" ])");
  EXPECT_EQ(body_of(forbids)["decision"], "");
  logged = events("decision", id);
  // Two fields changed in one request give two events, 2 + 2 = 4, with decision logged ahead of
  // forbids.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2].field_changed, "decision");
  EXPECT_EQ(logged[3].field_changed, "forbids");
  EXPECT_EQ(logged[3].old_value, "[]");

  // Sizes apply to the merged texts.
  Response big = update(id, {{"alternatives_considered", std::string(50001, 'a')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(error_message(big), "alternatives_considered exceeds maximum size of 50000 bytes");

  // The members an update cannot name stay.
  const json stored = body_of(get(id));
  EXPECT_EQ(stored["made_by"], "user");
  EXPECT_EQ(stored["project_id"], p1);
  // Still empty, so the oversized update above was refused before anything was stored.
  EXPECT_EQ(stored["alternatives_considered"], "");
}

TEST_F(DecisionHandlersTest, BadForbidsIsRefusedBeforeTheLookup) {
  const std::string id = made(p1, "Use SQLite");
  // Covers an array with a non-string element, other JSON types, text that does not parse, and a
  // valid array behind a UTF-8 byte order mark. The last needs its own refusal, because nlohmann's
  // parser skips a leading mark and would accept it.
  const std::string forbids_refusals[] = {"[1]", "{}", "\"src/**\"", "not json", "[\"a\",", "\xEF\xBB\xBF[]"};
  for (const auto& forbids : forbids_refusals) {
    SCOPED_TRACE(forbids);
    // The unknown id gets the same 400 as the stored one. If the lookup came first, it would get a
    // 404.
    for (const std::string& target : {id, std::string("no-such-decision")}) {
      Response response = update(target, {{"forbids", forbids}});
      EXPECT_EQ(response.status, 400) << response.body;
      EXPECT_EQ(error_message(response), "forbids must be a JSON array of strings");
    }
  }
  // With a valid forbids the same unknown id does reach the lookup and gets its 404.
  Response unknown = update("no-such-decision", {{"forbids", "[]"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_message(unknown), "decision not found: no-such-decision");
  // forbids must be a string that holds JSON. A real JSON array does not fit the request type and
  // fails with 422 before its content is looked at.
  Response as_array = update(id, {{"forbids", json::array({"src/**"})}});
  EXPECT_EQ(as_array.status, 422);
  // The one event is the create, so none of the refused updates was logged.
  EXPECT_EQ(events("decision", id).size(), 1u);
}

// When the version event cannot be written, the write is taken back: no error follows a
// stored change.
TEST_F(DecisionHandlersTest, AFailedVersionEventLeavesNothingWritten) {
  // Seeded while the version log still works; after break_version_log() this create would fail
  // too. The recorders are then cleared so that the final checks see the failed writes only.
  const std::string id = made(p1, "Keep REST");
  exports.clear();
  digest_roots.clear();
  break_version_log();

  Response created = create({{"project_id", p1}, {"decision", "Use SQLite"}, {"rationale", "r"}});
  EXPECT_EQ(created.status, 500);
  EXPECT_TRUE(error_message(created).starts_with("version log failed: ")) << created.body;
  // Filtered by text, since the seeded "Keep REST" row is still in the table.
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM decision_log WHERE decision = 'Use SQLite'"), 0);

  // Changes two fields, so that taking back only one of them would show in the stored row.
  Response updated = update(id, {{"rationale", "changed"}, {"forbids", R"(["a"])"}});
  EXPECT_EQ(updated.status, 500);
  const json stored = body_of(get(id));
  EXPECT_EQ(stored["rationale"], "r");
  EXPECT_EQ(stored["forbids"], "[]");

  Response deleted = remove(id);
  EXPECT_EQ(deleted.status, 500);
  EXPECT_EQ(get(id).status, 200);

  // A write that was taken back must not reach the markdown mirror or the digest either.
  EXPECT_TRUE(exports.empty());
  EXPECT_TRUE(digest_roots.empty());
}

TEST_F(DecisionHandlersTest, AFailedMirrorIsOnlyAWarning) {
  // Set before the first request, so the exports after create, update and delete all fail while
  // the statuses stay 201, 200 and 204.
  fail_exports = true;
  testing::LogCapture logs;
  Response created = create({{"project_id", p1}, {"decision", "d"}, {"rationale", ""}});
  ASSERT_EQ(created.status, 201);
  const std::string id = body_of(created)["id"];
  EXPECT_EQ(update(id, {{"rationale", "x"}}).status, 200);
  EXPECT_EQ(remove(id).status, 204);
  for (const char* message : {"markdown export failed after decision create",
                              "markdown export failed after decision update",
                              "markdown export failed after decision delete"}) {
    // Each operation has its own message, logged exactly once and carrying the decision's id.
    auto warned = logs.find(message);
    ASSERT_EQ(warned.size(), 1u) << message;
    EXPECT_EQ(warned[0].field("decision_id"), id);
  }
  auto logged = events("decision", id);
  // One event each for create, update and delete: a failed export does not take the write or its
  // event back. The events can still be read after the decision itself is gone.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2].event_type, "delete");
}

TEST_F(DecisionHandlersTest, DeleteAnswers204ThenNotFound) {
  const std::string id = made(p1, "Use SQLite");
  Response deleted = remove(id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  // Deleting is not silently repeatable: the second call finds no row and says so.
  Response again = remove(id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_message(again), fmt::format("decision not found: {}", id));
  Response read = get(id);
  EXPECT_EQ(read.status, 404);
  EXPECT_EQ(body_of(read)["error"]["code"], "NOT_FOUND");
  auto logged = events("decision", id);
  // The create and the one successful delete; the repeated delete adds no event.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event_type, "delete");
  // remove() sends no actor header, and the event is then logged as "user".
  EXPECT_EQ(logged[1].actor, "user");
}

TEST_F(DecisionHandlersTest, PagesAreNewestFirstAndFollowTheirCursor) {
  // The p2 decision must stay out of every p1 page, and is the single row the agent's list returns
  // at the end.
  const std::string a = made(p1, "a"), b = made(p1, "b"), c = made(p1, "c");
  made(p2, "elsewhere");
  // Three decisions in one millisecond, as an import makes them: none skipped, none repeated.
  {
    auto conn = t.state->db->lock();
    // With equal times the order can only come from the tie-break, and a cursor made of the time
    // alone would skip the rest of the group.
    ASSERT_TRUE(conn->exec("UPDATE decision_log SET created_at = '2030-01-01T00:00:00.000Z' WHERE decision IN ('a', 'b', 'c')"));
  }
  std::vector<std::string> newest_first = {a, b, c};
  // Sorting through reverse iterators leaves the ids in descending order, which is how equal times
  // are expected to be listed: ids 1, 2, 3 would come back as 3, 2, 1.
  std::sort(newest_first.rbegin(), newest_first.rend());

  const json first = body_of(list(p1, "limit=1"));
  EXPECT_EQ(first["data"].size(), 1u);
  EXPECT_TRUE(first["has_more"].get<bool>());
  const json second = body_of(list(p1, "limit=1&after=" + first["next_cursor"].get<std::string>()));
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["id"], newest_first[1]);

  std::vector<std::string> seen;
  for (const auto& page : pages(p1, "limit=1")) seen.insert(seen.end(), page.begin(), page.end());
  // Comparing the whole sequence catches a skipped row, a repeated row and a wrong order at once.
  EXPECT_EQ(seen, newest_first);

  struct Case {
    std::string query;
    std::size_t rows;
    bool has_more;
  };
  // A limit of 0 is raised to 1, so two of the three rows remain and has_more is true. A bare time
  // as cursor means strictly older: the rows' own time gives none of them, one millisecond later
  // gives all three. An empty cursor gives no rows, not the first page.
  const Case cases[] = {{"", 3, false}, {"limit=3", 3, false}, {"limit=0", 1, true}, {"limit=1000", 3, false},
                        {"after=", 0, false}, {"after=2030-01-01T00:00:00.000Z", 0, false},
                        {"after=2030-01-01T00:00:00.001Z", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json page = body_of(list(p1, c.query));
    EXPECT_EQ(page["data"].size(), c.rows);
    EXPECT_EQ(page["has_more"], c.has_more);
  }
  // An unknown project is an empty last page, not a 404.
  const json empty = body_of(list("no-such-project", ""));
  EXPECT_TRUE(empty["data"].empty());
  EXPECT_TRUE(empty["next_cursor"].is_null());
  // Unlike 0, a negative limit is refused, not raised.
  EXPECT_EQ(list(p1, "limit=-1").status, 400);

  // The agent's list is always its token's project.
  Request scoped_list = scoped(plain("GET", {}, "limit=10"), p2);
  // The request names no project in its path parameters; p2 comes from the token alone.
  const json agent_page = body_of(list_decisions_mcp(t.state, scoped_list));
  ASSERT_EQ(agent_page["data"].size(), 1u);
  EXPECT_EQ(agent_page["data"][0]["decision"], "elsewhere");
}

// Works on plain values, so it needs neither the fixture nor a database. A field left unset in the
// body keeps the stored text, while an empty string counts as given and replaces it: rationale
// goes from "r" to "". These merged texts are what the size limits of an update apply to.
TEST(DecisionMerge, BodyTextsReplaceStoredOnesOnlyWhenGiven) {
  db::decision::Decision stored;
  stored.decision = "d";
  stored.rationale = "r";
  stored.alternatives_considered = "a";
  UpdateDecisionRequest body;
  body.rationale = "";
  body.forbids = "[\"x\"]";
  const MergedDecision merged = merge_decision_update(stored, body);
  EXPECT_EQ(merged.decision, "d");
  EXPECT_EQ(merged.rationale, "");
  EXPECT_EQ(merged.alternatives_considered, "a");
}

}  // namespace
}  // namespace quorvane::api::handlers::decision
