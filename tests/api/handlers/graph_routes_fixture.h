// The context-graph routes as a client meets them: through the router, its guards and the
// request layer, over fresh databases. The state's follow-up steps record the session digests
// (root and project); watch_snapshot_checks makes the automatic snapshot checks countable.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/version.h"
#include "support/test_state.h"

namespace quorvane::testing {

class GraphRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = api::routes::build_router(t.state);
    auto steps = quiet_followups();
    steps.rebuild_session_digest = [this](db::Connection&, const std::filesystem::path& root,
                                          std::string_view project_id) {
      digests.push_back(fmt::format("{} {}", root.string(), project_id));
    };
    t.set_followups(std::move(steps));
  }

  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };

  // A request to the API; a JSON body is sent with the JSON content type.
  Answer send(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::optional<std::string> raw;
    if (body) raw = body->dump();
    return send_raw(std::move(method), std::move(path), raw, std::move(headers), raw.has_value());
  }
  Answer send_raw(std::string method, std::string path, std::optional<std::string> body,
                  std::vector<std::pair<std::string, std::string>> headers = {}, bool json_type = true) {
    api::Request request;
    request.method = std::move(method);
    if (auto question = path.find('?'); question != std::string::npos) {
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (body) {
      if (json_type) request.headers.add("Content-Type", "application/json");
      request.body = *body;
    }
    for (auto& [name, value] : headers) request.headers.add(name, value);
    api::Response response = app(request);
    // The snapshot a write brings about is taken after its answer; the next request finds it
    // taken, so each write's snapshot holds that write's state.
    if (wait_for_snapshots) t.state->snapshots->wait_idle();
    return {response.status, response.body};
  }

  // A GET of the agent family with a project token.
  Answer agent_get(std::string path, const std::string& token) {
    api::Request request;
    request.method = "GET";
    if (auto question = path.find('?'); question != std::string::npos) {
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = "/api/v1/mcp" + path;
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Project-Token", token);
    api::Response response = app(request);
    return {response.status, response.body};
  }

  // A project stored directly; answers its id.
  std::string project(const std::string& name = "Alpha") {
    auto conn = t.state->db->lock();
    auto created = db::project::create_project(*conn, name, "g");
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : std::string();
  }
  std::string project_token(const std::string& id) {
    auto conn = t.state->db->lock();
    return db::project::get_project(*conn, id)->mcp_token;
  }

  // A node created through the API; fails the test unless it answers 201.
  nlohmann::json node(const std::string& project_id, const std::string& name, const std::string& type = "rule",
                      const std::string& scope_level = "project", const std::string& scope_name = "") {
    Answer created = send("POST", "/api/v1/internal/context-nodes",
                          nlohmann::json{{"project_id", project_id},
                                         {"name", name},
                                         {"type", type},
                                         {"scope_level", scope_level},
                                         {"scope_name", scope_name},
                                         {"content", name + " content"}});
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? created.json() : nlohmann::json::object();
  }

  // The events of one entity, oldest first.
  std::vector<db::version::SpecEvent> events(const std::string& entity_type, const std::string& id) {
    auto conn = t.state->version_db.lock();
    auto newest_first = db::version::get_events(*conn, entity_type, id, std::nullopt);
    EXPECT_TRUE(newest_first) << newest_first.error();
    return std::vector<db::version::SpecEvent>(newest_first->rbegin(), newest_first->rend());
  }
  int64_t count(const std::string& sql) {
    auto conn = t.state->db->lock();
    auto n = conn->query_int64(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  // From here on every automatic snapshot check that runs stores one "auto" snapshot, so
  // snapshot_checks() counts the checks: fifty version events stamped far in the future stay
  // "after" every snapshot a check takes, so the threshold is always met.
  // Off for tests that send while a snapshot is held between its phases.
  bool wait_for_snapshots = true;

  void watch_snapshot_checks() {
    auto conn = t.state->version_db.lock();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(conn->exec(
          "INSERT INTO spec_event (timestamp, entity_type, entity_id, event_type, actor) "
          "VALUES ('9999-12-31T23:59:59.999Z', 'project', 'snapshot-check-seed', 'update', 'system')"));
    }
    auto taken = conn->query_int64("SELECT COUNT(*) FROM spec_snapshot WHERE trigger = 'auto'");
    ASSERT_TRUE(taken) << taken.error();
    checks_before_watch = *taken;
  }
  int64_t snapshot_checks() {
    t.state->snapshots->wait_idle();
    auto conn = t.state->version_db.lock();
    auto taken = conn->query_int64("SELECT COUNT(*) FROM spec_snapshot WHERE trigger = 'auto'");
    EXPECT_TRUE(taken) << taken.error();
    return taken ? *taken - checks_before_watch : -1;
  }
  // Makes every later version event fail, as a full or broken version database would.
  void break_version_log() {
    auto conn = t.state->version_db.lock();
    ASSERT_TRUE(conn->exec("DROP TABLE spec_event"));
  }
  void set_created_at(const std::string& table, const std::string& id, const std::string& at) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute(fmt::format("UPDATE {} SET created_at = ?1 WHERE id = ?2", table), at, id));
  }
  void connect_repo(const std::string& project_id, const std::string& path) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project_id, path));
  }

  // The members of a JSON object in the order they were written.
  static std::vector<std::string> member_names(const std::string& body) {
    const auto object = nlohmann::ordered_json::parse(body);
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  }
  static std::string error_message(const Answer& answer) { return answer.json()["error"]["message"]; }
  static std::string error_code(const Answer& answer) { return answer.json()["error"]["code"]; }

  TestState t;
  api::App app;
  std::vector<std::string> digests;
  int64_t checks_before_watch = 0;
};

}  // namespace quorvane::testing
