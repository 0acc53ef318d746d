// An assembled application state with two projects, reached through the whole router as the
// agents and the user interface reach it, for the runtime hook, session and active-ticket tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "support/test_state.h"

namespace quorvane::testing {

class RuntimeRoutesTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPort = 4377;

  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", kPort});
    app = api::routes::build_router(t.state);
    auto conn = t.state->db->lock();
    auto one = db::project::create_project(*conn, "Alpha", "g");
    auto two = db::project::create_project(*conn, "Beta", "g");
    ASSERT_TRUE(one && two);
    project = one->id;
    token = one->mcp_token;
    other_project = two->id;
    other_token = two->mcp_token;
  }

  // A request through the router; guarded families get their token (`as_token` replaces the
  // project's own on the agent family, and the hook routes get the hook secret).
  api::Response send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                     std::string content_type = "application/json", std::optional<std::string> as_token = std::nullopt) {
    api::Request request;
    request.method = std::move(method);
    if (auto question = path.find('?'); question != std::string::npos) {
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = path;
    request.path = path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
    request.on_network_thread = on_network_thread;
    if (path.starts_with("/api/v1/mcp")) request.headers.add("X-Quorvane-Project-Token", as_token.value_or(token));
    if (path.starts_with("/api/v1/internal")) request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (path.starts_with("/hook/")) request.headers.add("X-Quorvane-Hook-Token", t.state->hook_secret);
    for (const auto& [name, value] : extra_headers) request.headers.add(name, value);
    if (body) {
      if (!content_type.empty()) request.headers.add("Content-Type", content_type);
      request.body = std::move(*body);
    }
    return app(request);
  }
  api::Response post(const std::string& path, const nlohmann::json& body) { return send("POST", path, body.dump()); }
  // Headers every request through `send` carries besides its token.
  std::vector<std::pair<std::string, std::string>> extra_headers;

  static nlohmann::json body_of(const api::Response& response) { return nlohmann::json::parse(response.body); }
  static std::string error_message(const api::Response& response) {
    return body_of(response)["error"]["message"].get<std::string>();
  }

  // Opens a session for the project and answers its id.
  std::string start_session(const std::string& project_id) {
    auto response = post("/hook/session-start", {{"project_id", project_id}});
    EXPECT_EQ(response.status, 200) << response.body;
    return body_of(response)["session_id"];
  }
  api::Response pre_tool_use(const std::string& session_id, const std::string& target) {
    return post("/hook/pre-tool-use", {{"session_id", session_id}, {"tool", "Edit"}, {"target", target}});
  }
  api::Response post_tool_use(const std::string& session_id, const std::string& target) {
    return post("/hook/post-tool-use", {{"session_id", session_id}, {"tool", "Edit"}, {"target", target}});
  }

  db::context_node::ContextNode node(const std::string& project_id, const std::string& name, const std::string& type,
                                     const std::string& scope_level, const std::string& scope_name,
                                     const std::string& content) {
    auto conn = t.state->db->lock();
    auto created = db::context_node::create_context_node(
        *conn, {.project_id = project_id, .name = name, .type = type, .scope_level = scope_level,
                .scope_name = scope_name, .content = content});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::context_node::ContextNode{};
  }
  void map(const std::string& project_id, const std::string& glob, const std::string& node_id) {
    auto conn = t.state->db->lock();
    auto created = db::file_mapping::create_file_mapping(*conn, project_id, glob, node_id);
    ASSERT_TRUE(created) << created.error();
  }

  // Moves the session's creation back, as if that much time had passed.
  void age_session(const std::string& session_id, std::chrono::seconds by) {
    auto locked = t.state->sessions.lock();
    auto it = locked.sessions().find(session_id);
    ASSERT_NE(it, locked.sessions().end());
    it->second.created_instant -= by;
    it->second.last_used = it->second.last_used.get() - by;  // a session lives an hour past its last use
  }

  TestState t;
  api::App app;
  // Requests are sent as a network thread runs them (first try, nothing may wait).
  bool on_network_thread = false;
  std::string project, token, other_project, other_token;
};

}  // namespace quorvane::testing
