// The workspace, link and shared-node routes as clients meet them: through the whole router,
// with projects created through the API (so each has its registry entry) in a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "api/routes.h"
#include "app/state.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::testing {

class WorkspaceRoutesFixture : public ::testing::Test {
 protected:
  static constexpr uint16_t kWorkspacePort = 4391;

  explicit WorkspaceRoutesFixture(bool with_registry = true) : t(with_registry) {
    t.state->api_address.set({"127.0.0.1", kWorkspacePort});
    app = api::routes::build_router(t.state);
  }

  struct Created {
    std::string id;
    std::string token;
  };

  // A request through the router: the internal family gets the local token, the agent family
  // the given project token.
  api::Response send(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt,
                     const std::string& token = "") {
    api::Request request;
    request.method = std::move(method);
    request.full_path = path;
    request.path = path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kWorkspacePort));
    if (path.starts_with("/api/v1/internal")) request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (path.starts_with("/hook/")) request.headers.add("X-Quorvane-Hook-Token", t.state->hook_secret);
    if (path.starts_with("/api/v1/mcp")) request.headers.add("X-Quorvane-Project-Token", token);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    return app(request);
  }
  api::Response desk(std::string method, const std::string& path, std::optional<nlohmann::json> body = std::nullopt) {
    return send(std::move(method), "/api/v1/internal" + path, std::move(body));
  }
  api::Response agent(const Created& as, std::string method, const std::string& path,
                      std::optional<nlohmann::json> body = std::nullopt) {
    return send(std::move(method), "/api/v1/mcp" + path, std::move(body), as.token);
  }

  static nlohmann::json body_of(const api::Response& response) { return nlohmann::json::parse(response.body); }
  static std::string message_of(const api::Response& response) {
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.contains("error") || !body["error"].is_object()) return response.body;
    return body["error"]["message"].get<std::string>();
  }

  Created project(const std::string& name) {
    auto response = desk("POST", "/project", nlohmann::json{{"name", name}, {"goal_statement", name + " goal"}});
    EXPECT_EQ(response.status, 201) << response.body;
    auto body = body_of(response);
    return {body["id"], body["mcp_token"]};
  }
  std::string workspace(const std::string& name) {
    auto response = desk("POST", "/workspaces", nlohmann::json{{"name", name}});
    EXPECT_EQ(response.status, 201) << response.body;
    return body_of(response)["id"];
  }
  void join(const std::string& workspace_id, const Created& member) {
    auto response = desk("POST", "/workspaces/" + workspace_id + "/projects", nlohmann::json{{"project_id", member.id}});
    ASSERT_EQ(response.status, 200) << response.body;
  }

  IsolatedHome home;
  TestState t;
  api::App app;
};

}  // namespace quorvane::testing
