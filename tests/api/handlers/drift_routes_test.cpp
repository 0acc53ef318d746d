// The drift routes as clients meet them, through the router and its guards: full checks with
// and without a baseline, the per-item cap, the threshold, reports, acknowledgement and agent
// scoping; and the per-change check the change consumer calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "api/handlers/drift.h"
#include "api/routes.h"
#include "app/state.h"
#include "db/decision.h"
#include "db/drift_baseline.h"
#include "db/drift_report.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/project_import.h"
#include "workflows/drift/orchestrator.h"
#include "workflows/drift/per_change.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes in binary so that bytes such as "\r\n" or 0xE9 reach the file unchanged. Opening
// truncates, so writing the same path again replaces its text, which is how a test makes a changed
// file.
void write_repo_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the report's order, so comparing the result with a list pins the order of the entries as
// well as their text.
std::vector<std::string> entry_summaries(const json& report) {
  std::vector<std::string> out;
  for (const auto& entry : report["entries"]) out.push_back(entry["summary"]);
  return out;
}

// Two projects share one database: P has the temporary folder connected, Q has none. Requests go
// through the built router in process; set-up and some checks reach the same state directly
// through its connection.
class DriftRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must agree with the Host header that send() writes.
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    auto conn = t.state->db->lock();
    auto p = db::project::create_project(*conn, "P", "g");
    auto q = db::project::create_project(*conn, "Q", "g");
    project = p->id;
    token = p->mcp_token;
    other_token = q->mcp_token;
    other_project = q->id;
    // Q gets no connection on purpose: the 409 cases and the empty per-change result depend on it.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project, repo.path().string()));
  }

  // Takes JSON as text, so a test can store items that cannot be enforced, such as plain prose or
  // a broken pattern. An ASSERT that fails here leaves this helper but not the calling test, which
  // runs on with the failure recorded.
  void set_spec(const char* constraints, const char* non_goals, const char* tech_stack = "{}") {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt,
                                            std::string(tech_stack), std::string(constraints), std::string(non_goals),
                                            std::nullopt));
  }

  // The project token decides the whole route: with one, the request takes the agent prefix and
  // header; without one, the internal prefix and the local token. A path of
  // "/drift/reports?project_id=x&limit=0" becomes full_path "/api/v1/internal/drift/reports" and
  // query "project_id=x&limit=0".
  Response send(std::string method, std::string path, std::optional<json> body = std::nullopt,
                std::optional<std::string> project_token = std::nullopt) {
    Request request;
    request.method = std::move(method);
    if (auto question = path.find('?'); question != std::string::npos) {
      // The query has to be copied out before resize() cuts it off the path.
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = (project_token ? "/api/v1/mcp" : "/api/v1/internal") + path;
    request.headers.add("Host", "127.0.0.1:4321");
    if (project_token) {
      request.headers.add("X-Quorvane-Project-Token", *project_token);
    } else {
      request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    }
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    return app(request);
  }
  // Runs a full check of P and expects success. The status check is not fatal, so after a refusal
  // the error body is parsed and returned, and the caller's own expectations fail too.
  json check(std::optional<std::string> project_token = std::nullopt) {
    Response answer = send("POST", "/drift/check", json{{"project_id", project}}, project_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  // Members are destroyed in reverse order, so the router built from this state goes before the
  // state itself.
  testing::TestState t;
  testing::TempDir repo;
  App app;
  // The first pair belongs to P, the second to Q; pairing a token with the other project is what
  // provokes the 403 answers.
  std::string project, token, other_project, other_token;
};

// src/big.rs comes to 599990 + 10 = 600000 bytes, so a file of exactly that size already counts as
// too large to search.
TEST_F(DriftRoutesTest, ACheckWithoutBaselineSaysSoAndStillSearchesConstraints) {
  // The "js" delimiter is needed because the first pattern contains )" which would end a plain raw
  // string. Of the three constraints, one has a usable pattern, one is prose and one has a regex
  // that does not compile.
  set_spec(R"js([{"constraint":"no unwrap","pattern":"\\.unwrap\\(\\)","severity":"high"},"prose",{"constraint":"bad","pattern":"("}])js",
           R"([{"non_goal":"no docs","path_globs":"docs/**"}])");
  write_repo_file(repo / "src/a.rs", "fn main() {\r\n  let x = 1;\r\n  y.unwrap();\r\n}\r\n");
  // Lies inside the non-goal's glob, yet no scope entry is expected, because without a baseline
  // the scope detector looks at no files.
  write_repo_file(repo / "docs/a.md", "# a");
  // Too large, a skipped extension, not UTF-8, a link leaving the root: none of them is searched.
  write_repo_file(repo / "src/big.rs", std::string(599990, ' ') + "x.unwrap()");
  write_repo_file(repo / "deps.lock", "x.unwrap()");
  // Differs from the skipped file in case alone and is expected among the findings: the extension
  // is compared case-sensitively.
  write_repo_file(repo / "deps.LOCK", "x.unwrap()");
  write_repo_file(repo / "src/latin1.rs", "x.unwrap() \xe9");
  // Must stay alive until the check has run, so that the link points at a real file with a match
  // and its absence from the report means something.
  testing::TempDir outside;
  write_repo_file(outside / "leak.rs", "x.unwrap()");
  fs::create_symlink(outside / "leak.rs", repo / "src/leak.rs");

  json report = check();
  EXPECT_EQ(report["id"].get<std::string>().size(), 32u);
  // The answer to a check leaves out the trigger kind, while the stored report listed later
  // carries it.
  EXPECT_FALSE(report.contains("trigger_kind"));
  // The extra parentheses stop the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(entry_summaries(report), (std::vector<std::string>{"no unwrap: matched in deps.LOCK:1",
                                                               "no unwrap: matched in src/a.rs:3"}));
  EXPECT_EQ(report["entries"][1]["evidence"], json::parse(R"([{"type":"file_line","path":"src/a.rs","line":3}])"));
  EXPECT_EQ(report["entries"][1]["spec_ref"], "constraints[0]");
  const json& diagnostics = report["diagnostics"];
  ASSERT_EQ(diagnostics.size(), 2u);
  // The prefix alone is compared; what follows the colon is left open.
  EXPECT_TRUE(diagnostics[0]["message"].get<std::string>().starts_with("malformed regex pattern \"(\": "));
  EXPECT_EQ(diagnostics[1], (json{{"source", "engine"},
                                   {"message", "no drift baseline set \u2014 scope and phase detectors evaluated 0 files; "
                                               "set one via POST /drift/baseline"},
                                   {"spec_ref", nullptr}}));
  // Three constraints are counted but one is enforceable: the prose has no pattern and "(" does
  // not compile. The prose adds no diagnostic, which is why there are two and not three.
  EXPECT_EQ(report["coverage"]["constraints_total"], 3);
  EXPECT_EQ(report["coverage"]["constraints_enforceable"], 1);
  EXPECT_EQ(report["coverage"]["non_goals_enforceable"], 1);
  EXPECT_EQ(report["coverage"]["baseline_present"], false);
  // No phase exists here, so the value is null and not false.
  EXPECT_EQ(report["coverage"]["phase_has_globs"], nullptr);
}

TEST_F(DriftRoutesTest, AfterABaselineOnlyNewOrChangedFilesMeetScopeAndPhase) {
  // Globs given as one comma-separated string: blanks are trimmed and the empty middle part is
  // dropped. Had it been kept as a match for everything, README.md would show up as a scope
  // violation below.
  set_spec("[]", R"([{"non_goal":"no docs","path_globs":" docs/** , ,*.pdf"}])");
  {
    auto conn = t.state->db->lock();
    auto phase = db::phase::create_phase(*conn, {.project_id = project, .name = "P1", .phase_order = 1, .status = "active"});
    ASSERT_TRUE(phase);
    // The phase allows docs and PDF files too, so those files can offend against the non-goal
    // alone, and README.md is left as the one file outside the phase.
    ASSERT_TRUE(db::phase::update_phase(*conn, phase->id, {.path_globs = R"(["src/**","docs/**","*.pdf"])"}));
  }
  write_repo_file(repo / "docs/old.md", "old");
  write_repo_file(repo / "src/a.rs", "a");
  Response baseline = send("POST", "/drift/baseline", json{{"project_id", project}});
  ASSERT_EQ(baseline.status, 200) << baseline.body;
  EXPECT_EQ(json::parse(baseline.body), (json{{"files", 2}}));

  write_repo_file(repo / "docs/new.md", "new");
  write_repo_file(repo / "x/y.pdf", "pdf");
  write_repo_file(repo / "README.md", "readme");
  // Changed since the baseline, but inside the phase and outside the non-goal, so it adds no
  // entry. docs/old.md adds none either: it matches the non-goal but has not changed.
  write_repo_file(repo / "src/a.rs", "a changed");
  json report = check();
  EXPECT_EQ(entry_summaries(report),
            (std::vector<std::string>{"scope violation: 'docs/new.md' touches non-goal 'no docs'",
                                      "scope violation: 'x/y.pdf' touches non-goal 'no docs'",
                                      "file 'README.md' falls outside active phase 'P1'"}));
  EXPECT_EQ(report["entries"][2]["severity"], "medium");
  EXPECT_EQ(report["coverage"]["baseline_present"], true);
  EXPECT_EQ(report["coverage"]["phase_has_globs"], true);
  EXPECT_TRUE(report["diagnostics"].empty());

  // The caller's mistakes: a project that does not exist, one with no folder. Neither is logged
  // as an application fault, and neither touches the stored baseline.
  struct Refusal {
    std::string project_id;
    int status;
    std::string message;
  };
  const Refusal refusals[] = {
      {"ghost", 404, "project not found: ghost"},
      {other_project, 409, "project has no repo_connection"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.project_id);
    // Declared inside the loop so that the records examined belong to this one request.
    testing::LogCapture log;
    Response refused = send("POST", "/drift/baseline", json{{"project_id", r.project_id}});
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["error"]["message"], r.message);
    const auto records = log.records();
    EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                             [](const logging::Record& rec) { return rec.level == logging::Level::Error; }));
  }
  {
    auto conn = t.state->db->lock();
    // Still the two files of the first baseline. Had the check moved it forward, it would hold
    // five: the two old ones plus docs/new.md, x/y.pdf and README.md.
    EXPECT_EQ(db::drift_baseline::load_baseline(*conn, project)->size(), 2u);
  }
}

TEST_F(DriftRoutesTest, EntriesAreCappedPerSpecItemAndFilteredByThreshold) {
  // The second constraint names no severity and is treated as medium: its entry shows under the
  // "medium" threshold and disappears under "high".
  set_spec(R"([{"constraint":"todo","pattern":"TODO","severity":"low"},{"constraint":"fixme","pattern":"FIXME"}])", "[]");
  std::string many;
  for (int i = 0; i < 120; ++i) many += "// TODO " + std::to_string(i) + "\n";
  write_repo_file(repo / "src/many.rs", many);
  write_repo_file(repo / "src/b.rs", "// FIXME\n");

  json report = check();  // the default threshold "medium" hides the low entries
  EXPECT_EQ(entry_summaries(report), (std::vector<std::string>{"fixme: matched in src/b.rs:1"}));
  ASSERT_EQ(report["diagnostics"].size(), 2u);
  // 120 matching lines less the cap of 50 leave 70 suppressed. The note appears although the
  // threshold hides the 50 low entries themselves.
  EXPECT_EQ(report["diagnostics"][0],
            (json{{"source", "constraint"}, {"message", "70 additional entries suppressed for constraints[0]"},
                  {"spec_ref", "constraints[0]"}}));

  Response listed = send("GET", "/drift/reports?project_id=" + project);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json stored = json::parse(listed.body);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], report["id"]);
  EXPECT_EQ(stored[0]["trigger_kind"], "full_scan");
  EXPECT_EQ(stored[0]["acknowledged"], false);
  EXPECT_EQ(stored[0]["entries"].size(), 51u);
  EXPECT_EQ(stored[0]["entries"][0]["summary"], "fixme: matched in src/b.rs:1");

  {
    // The surrounding block gives the connection back before the next request goes through the
    // router.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE project SET drift_threshold = 'low' WHERE id = ?1", project));
  }
  EXPECT_EQ(check()["entries"].size(), 51u);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE project SET drift_threshold = 'high' WHERE id = ?1", project));
  }
  json high = check();
  EXPECT_TRUE(high["entries"].empty());
  // A check whose entries are all filtered out still yields a report with an id, which can be
  // acknowledged below.
  EXPECT_EQ(high["id"].get<std::string>().size(), 32u);

  Response ack = send("POST", "/drift/reports/acknowledge", json{{"id", high["id"]}});
  EXPECT_EQ(ack.status, 204);
  // Acknowledging the same report again is not an error.
  EXPECT_EQ(send("POST", "/drift/reports/acknowledge", json{{"id", high["id"]}}).status, 204);
  Response unknown = send("POST", "/drift/reports/acknowledge", json{{"id", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["error"]["message"], "drift report not found: nope");
  // Three checks have stored three reports by now; a limit of 1 must return the latest, the one
  // just acknowledged.
  json newest = json::parse(send("GET", "/drift/reports?project_id=" + project + "&limit=1").body);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["acknowledged"], true);
}

TEST_F(DriftRoutesTest, RefusalsAndAgentScope) {
  set_spec("[]", "[]");
  struct Case {
    std::string method, path;
    std::optional<json> body;
    std::optional<std::string> agent_token;
    int status;
  };
  // Reading a few rows: Q's own token passes the project match and then meets the missing folder,
  // hence 409 and not 403. An empty project_id sent with a token counts as a mismatch, whereas
  // leaving it out falls back to the token's project, as the end of this test shows. A limit of 0
  // is accepted, a negative one is not.
  const Case cases[] = {
      {"POST", "/drift/check", json{{"project_id", 5}}, std::nullopt, 422},
      {"POST", "/drift/check", json{{"project_id", "ghost"}}, std::nullopt, 404},
      // A project with no folder connected has nothing to check: the caller's to mend.
      {"POST", "/drift/check", json{{"project_id", other_project}}, std::nullopt, 409},
      {"POST", "/drift/check", json{{"project_id", other_project}}, other_token, 409},
      {"GET", "/drift/reports", std::nullopt, std::nullopt, 400},
      {"GET", "/drift/reports?project_id=x&limit=-1", std::nullopt, std::nullopt, 400},
      {"GET", "/drift/reports?project_id=x&limit=0", std::nullopt, std::nullopt, 200},
      {"POST", "/drift/check", json{{"project_id", project}}, other_token, 403},
      {"GET", "/drift/reports?project_id=" + project, std::nullopt, other_token, 403},
      {"GET", "/drift/reports?project_id=", std::nullopt, token, 403},
      {"GET", "/drift/reports", std::nullopt, std::string(64, 'z'), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testing::LogCapture log;
    Response answer = send(c.method, c.path, c.body, c.agent_token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(answer.body)["error"]["message"], "project token does not match requested project");
    }
    if (c.status == 409) {
      EXPECT_EQ(json::parse(answer.body)["error"]["message"], "project has no repo_connection");
      const auto records = log.records();
      EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                               [](const logging::Record& r) { return r.level == logging::Level::Error; }));
      // The refusal must still leave a trace: a warning from the check, not an error.
      EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const logging::Record& r) {
        return r.level == logging::Level::Warn && r.message.starts_with("run_drift_check");
      }));
    }
  }
  {
    auto conn = t.state->db->lock();
    // None of the refused requests, including the one made for P with Q's token, may have stored a
    // report.
    EXPECT_TRUE(db::drift_report::list_reports(*conn, project, 20)->empty());
  }
  json own = check(token);
  EXPECT_TRUE(own["entries"].empty());
  // No project_id is sent: the token alone selects P, and the one report found is the one its own
  // check just stored.
  Response listed = send("GET", "/drift/reports", std::nullopt, token);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body).size(), 1u);
}

TEST_F(DriftRoutesTest, ManifestsMeetTheTechStackAndDecisions) {
  // React has a version to compare and SQLite has none, so two choices are counted below and one
  // is enforceable.
  set_spec("[]", "[]", R"({"fe":{"choice":"React","version":"18.2.0"},"db":{"choice":"SQLite"}})");
  {
    auto conn = t.state->db->lock();
    auto d = db::decision::create_decision(*conn, {.project_id = project, .decision = "Use date-fns", .made_by = "user"});
    ASSERT_TRUE(d);
    // Spelled "Moment" here and "moment" in the manifest: names match regardless of case, and the
    // entry's summary uses the decision's spelling.
    ASSERT_TRUE(db::decision::set_forbids(*conn, d->id, R"(["Moment"])"));
  }
  write_repo_file(repo / "web/package.json", R"({"dependencies":{"react":"18.3.1","moment":"2.29.4"}})");
  json report = check();
  EXPECT_EQ(entry_summaries(report),
            (std::vector<std::string>{
                "decision violation: 'Moment' (in web/package.json) was forbidden by decision: Use date-fns",
                "React: spec says 18.2.0 but web/package.json has 18.3.1"}));
  EXPECT_EQ(report["coverage"]["tech_stack_total"], 2);
  EXPECT_EQ(report["coverage"]["tech_stack_enforceable"], 1);
  EXPECT_EQ(report["coverage"]["decisions_enforceable"], 1);
}

TEST_F(DriftRoutesTest, PerChangeCheckOfOneFile) {
  // This non-goal gives its globs as a JSON array, where other tests use a string; both forms are
  // understood. No baseline is set, and the per-change check applies scope and phase all the same.
  set_spec(R"([{"constraint":"no unwrap","pattern":"unwrap"}])", R"([{"non_goal":"no docs","path_globs":["docs/**"]}])",
           R"({"fe":{"choice":"React","version":"18.2.0"}})");
  {
    auto conn = t.state->db->lock();
    auto phase = db::phase::create_phase(*conn, {.project_id = project, .name = "P1", .phase_order = 1, .status = "active"});
    ASSERT_TRUE(db::phase::update_phase(*conn, phase->id, {.path_globs = R"(["src/**"])"}));
  }
  namespace per_change = workflows::drift::per_change;
  std::string lines;
  for (int i = 0; i < 120; ++i) lines += "x.unwrap();\n";
  write_repo_file(repo / "docs/new.md", lines);
  // 600007 bytes, over the size limit, and inside the phase's glob, so neither the content search
  // nor the path checks have anything to report.
  write_repo_file(repo / "src/big.rs", std::string(600000, 'a') + "unwrap\n");
  write_repo_file(repo / "src/deps.lock", "unwrap\n");
  write_repo_file(repo / "package.json", R"({"dependencies":{"react":"18.3.1"}})");

  struct Case {
    std::string path;
    std::size_t entries;
    std::vector<std::string> kinds;  // of the first and the last entry
  };
  // docs/new.md gives 1 scope entry, 1 phase entry and 120 constraint matches, 122 in all.
  // docs/deleted.md is not on disk: its path is still judged, but there is no content to search.
  const Case cases[] = {
      {"docs/new.md", 122, {"scope", "constraint"}},  // no cap per change
      {"src/big.rs", 0, {}},
      {"src/deps.lock", 0, {}},
      {"docs/deleted.md", 2, {"scope", "phase_boundary"}},
      {"package.json", 2, {"phase_boundary", "tech_stack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entries = per_change::detect_for_changed_file(t.state, project, c.path);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), c.entries);
    // front() and back() need at least one entry, so the cases that expect none leave their kinds
    // empty.
    if (!c.kinds.empty()) {
      EXPECT_EQ(entries->front()["kind"], c.kinds[0]);
      EXPECT_EQ(entries->back()["kind"], c.kinds[1]);
    }
  }
  // A project with no folder gives an empty success, while an unknown project is an error.
  EXPECT_TRUE(per_change::detect_for_changed_file(t.state, other_project, "docs/new.md")->empty());
  EXPECT_FALSE(per_change::detect_for_changed_file(t.state, "ghost", "docs/new.md"));

  auto found = per_change::detect_for_changed_file(t.state, project, "docs/deleted.md");
  {
    auto conn = t.state->db->lock();
    // Detecting and storing are separate steps. The single report listed below shows that the
    // detection calls above stored nothing.
    ASSERT_TRUE(per_change::insert_per_change_report(*conn, project, *found));
  }
  json listed = json::parse(send("GET", "/drift/reports?project_id=" + project).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["trigger_kind"], "per_change");
  EXPECT_EQ(listed[0]["entries"].size(), 2u);
  EXPECT_EQ(listed[0]["entries"][0]["summary"], "scope violation: 'docs/deleted.md' touches non-goal 'no docs'");
  EXPECT_EQ(listed[0]["coverage"]["baseline_present"], false);
  // Unlike a full check, a per-change report does not remark on the missing baseline.
  EXPECT_TRUE(listed[0]["diagnostics"].empty());
}

TEST(DriftThresholdFilter, KeepsEntriesAtOrAboveTheThreshold) {
  namespace types = db::drift_types;
  std::vector<types::DriftEntry> entries;
  // Deliberately out of order, so that the expected lists show the filter keeps the input's order
  // and does not sort by severity.
  for (auto severity : {types::Severity::Low, types::Severity::High, types::Severity::Medium}) {
    entries.push_back({types::DriftKind::Scope, severity, "s", {}, std::nullopt});
  }
  struct Case {
    const char* threshold;
    std::vector<types::Severity> kept;
  };
  // Thresholds are matched exactly: "HIGH" is as unknown as "anything", and an unknown threshold
  // keeps all entries, just as "low" does.
  const Case cases[] = {{"high", {types::Severity::High}},
                        {"medium", {types::Severity::High, types::Severity::Medium}},
                        {"low", {types::Severity::Low, types::Severity::High, types::Severity::Medium}},
                        {"HIGH", {types::Severity::Low, types::Severity::High, types::Severity::Medium}},
                        {"anything", {types::Severity::Low, types::Severity::High, types::Severity::Medium}}};
  for (const auto& c : cases) {
    std::vector<types::Severity> kept;
    for (const auto& entry : handlers::drift::filter_by_threshold(entries, c.threshold)) kept.push_back(entry.severity);
    EXPECT_EQ(kept, c.kept) << c.threshold;
  }
}

}  // namespace
}  // namespace quorvane::api
