// An assembled application state with two projects, and follow-up steps that record
// what the phase, task and report handlers asked for: search rows (written for real into
// specs_fts), Markdown exports (which a test can make fail) and session-digest roots.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/search.h"
#include "db/task.h"
#include "db/version.h"
#include "workflows/followups.h"
#include "support/test_state.h"

namespace quorvane::testing {

// Handlers are called with `t.state`, and the recorded vectors show which follow-ups they ran. The
// `make_` helpers write through the database layer instead, so they leave no event, search row or
// export behind. The counting and listing helpers open a connection for one call each; call them
// without holding one to the same database.
class PlanningHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the quiet steps and replaces the four that tests look at. The replacements are
    // handed to the state before any handler can run.
    auto steps = quiet_followups();
    // Looks the name up on the connection it is given instead of locking the database again. A
    // failed lookup is returned as the step's failure, and a type other than phase or task is
    // indexed with an empty name.
    steps.index_entity = [](db::Connection& conn, std::string_view type, std::string_view id) -> Status {
      std::string name;
      if (type == "phase") {
        auto phase = db::phase::get_phase(conn, id);
        if (!phase) return fail(phase.error());
        name = phase->name;
      } else if (type == "task") {
        auto task = db::task::get_task(conn, id);
        if (!task) return fail(task.error());
        name = task->name;
      }
      return db::search::index_entity(conn, type, id, name, "");
    };
    steps.remove_index = [](db::Connection& conn, std::string_view type, std::string_view id) {
      return db::search::remove_index(conn, type, id);
    };
    // Records the call before deciding whether to fail, so an export that fails still appears in
    // the vectors. The flag is read through `this` on each call, which lets a test switch it at
    // any point.
    steps.export_markdown = [this](db::Connection&, const std::filesystem::path& base,
                                   workflows::followups::MirrorFiles files, std::string_view project_id) {
      export_files.push_back(files);
      exports.emplace_back(project_id);
      export_bases.push_back(base);
      if (fail_exports) return Status(fail(QuorvaneError::io("disk full")));
      return Status();
    };
    steps.rebuild_session_digest = [this](db::Connection&, const std::filesystem::path& root, std::string_view) {
      digest_roots.push_back(root);
    };
    t.set_followups(std::move(steps));

    auto conn = t.state->db->lock();
    p1 = db::project::create_project(*conn, "One", "g")->id;
    p2 = db::project::create_project(*conn, "Two", "g")->id;
  }

  // `params` stands for the values taken from the path, such as the id, and is separate from the
  // query string.
  static api::Request json_request(std::string method, const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> params = {}) {
    api::Request request;
    request.method = std::move(method);
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    request.params = std::move(params);
    return request;
  }
  // Sets neither a body nor a content type, as fits GET and DELETE.
  static api::Request plain(std::string method, std::vector<std::pair<std::string, std::string>> params = {},
                            std::string query = "") {
    api::Request request;
    request.method = std::move(method);
    request.params = std::move(params);
    request.query = std::move(query);
    return request;
  }
  // The request as the project-token guard hands it on for `project`.
  static api::Request scoped(api::Request request, const std::string& project) {
    request.set_extension(api::middleware::project_token::ProjectScope{project});
    return request;
  }

  static nlohmann::json body_of(const api::Response& response) { return nlohmann::json::parse(response.body); }
  // Only for refusals with a JSON error object; a plain-text body makes the parse throw.
  static std::string error_message(const api::Response& response) {
    return body_of(response)["error"]["message"].get<std::string>();
  }

  // Uses EXPECT because gtest's fatal ASSERT needs a function returning void. On failure the test
  // is marked failed and goes on with an empty phase.
  db::phase::Phase make_phase(const std::string& project, const std::string& name, int64_t order = 1) {
    auto conn = t.state->db->lock();
    auto created = db::phase::create_phase(*conn, {.project_id = project, .name = name, .phase_order = order});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::phase::Phase{};
  }
  db::task::Task make_task(const std::string& phase_id, const std::string& name = "t") {
    auto conn = t.state->db->lock();
    auto created = db::task::create_task(*conn, {.phase_id = phase_id, .name = name});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::task::Task{};
  }

  // The log lists the newest event first, so the copy is built from reverse iterators and index 0
  // is the oldest.
  std::vector<db::version::SpecEvent> events(const std::string& type, const std::string& id) {
    auto conn = t.state->version_db.lock();
    auto listed = db::version::get_events(*conn, type, id, std::nullopt);
    EXPECT_TRUE(listed);
    // Oldest first reads more naturally in tests.
    std::vector<db::version::SpecEvent> ordered(listed->rbegin(), listed->rend());
    return ordered;
  }
  int64_t count_main(const std::string& sql) {
    auto conn = t.state->db->lock();
    return *conn->query_int64(sql);
  }
  // Reads the version database, where events and snapshots live; phases, tasks and search rows are
  // counted with `count_main`.
  int64_t count_version(const std::string& sql) {
    auto conn = t.state->version_db.lock();
    return *conn->query_int64(sql);
  }
  // Makes every version event fail from now on.
  void break_version_log() {
    auto conn = t.state->version_db.lock();
    // The trigger aborts each insert into the event table, while reading it still works, so counts
    // can be checked afterwards.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_events BEFORE INSERT ON spec_event BEGIN "
                           "SELECT RAISE(ABORT, 'event log is read-only'); END;"));
  }

  testing::TestState t;
  std::string p1, p2;
  std::vector<std::string> exports;
  // Filled together with `exports` and `export_files`: the same index in all three belongs to the
  // same export call.
  std::vector<std::filesystem::path> export_bases;
  std::vector<workflows::followups::MirrorFiles> export_files;
  std::vector<std::filesystem::path> digest_roots;
  bool fail_exports = false;
};

}  // namespace quorvane::testing
