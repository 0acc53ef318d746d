#include "api/handlers/link_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/handlers/graph_routes_fixture.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers::link_write {
namespace {

using nlohmann::json;
using quorvane::testing::LogCapture;

class LinkWriteTest : public quorvane::testing::GraphRoutesTest {};

// Both families share one write flow, yet each refusal still logs under its own family's module.
TEST_F(LinkWriteTest, RefusalsLogUnderTheirFamilysModule) {
  const std::string project_id = project();
  const std::string node_id = node(project_id, "A")["id"];
  struct Case {
    std::string method, path;
    std::optional<json> body;
    int status;
    std::string handler, target, error;
  };
  const Case cases[] = {
      {"POST", "/api/v1/internal/context-edges",
       json{{"source_node_id", node_id}, {"target_node_id", node_id}, {"relationship", "depends_on"}}, 500,
       "create_context_edge", "quorvane::api::handlers::context_edge",
       "self-edge rejected: source and target are the same node (" + node_id + ")"},
      {"DELETE", "/api/v1/internal/context-edges/nope", std::nullopt, 404, "delete_context_edge",
       "quorvane::api::handlers::context_edge", "context_edge not found: nope"},
      {"DELETE", "/api/v1/internal/file-mappings/nope", std::nullopt, 404, "delete_file_mapping",
       "quorvane::api::handlers::file_mapping", "file_mapping not found: nope"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Answer answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.handler << ": " << answer.body;
    auto logged = logs.find(c.handler);
    ASSERT_EQ(logged.size(), 1u) << c.handler;
    // A server error is an error line; a refusal of the request a warning.
    EXPECT_EQ(logged[0].level, c.status >= 500 ? logging::Level::Error : logging::Level::Warn) << c.handler;
    EXPECT_EQ(logged[0].target, c.target) << c.handler;
    ASSERT_EQ(logged[0].fields.size(), 1u) << c.handler;
    EXPECT_EQ(logged[0].fields[0].name, "error") << c.handler;
    EXPECT_NE(logged[0].fields[0].value.get<std::string>().find(c.error), std::string::npos)
        << c.handler << ": " << logged[0].fields[0].value;
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::link_write
