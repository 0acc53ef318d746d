#include "api/handlers/handler_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::support {
namespace {

int scoped_reads = 0;

// Answers the id it was given, so a read that is reached always succeeds and the counter alone
// tells the two cases apart.
Result<std::optional<std::string>> count_scoped_read(db::Connection&, std::string_view, std::string_view id) {
  ++scoped_reads;
  return std::optional<std::string>(std::string(id));
}

TEST(HandlerSupportTest, AnAgentReadWithoutScopeIsRefusedBeforeTheDatabaseIsRead) {
  testing::TestState t;
  testing::LogCapture logs;
  Request request;
  request.method = "GET";
  request.params = {{"id", "n1"}};
  // The counter is shared by the whole process and is reset here for repeated runs.
  scoped_reads = 0;

  Response response = get_scoped_by_id(t.state, request, "get_note_mcp", "note", count_scoped_read);

  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"], "missing project scope");
  EXPECT_EQ(scoped_reads, 0);
  auto refusals = logs.find("get_note_mcp");
  ASSERT_EQ(refusals.size(), 1u);
  // Logged where the handler called the helper, under the handler's own target.
  EXPECT_EQ(refusals[0].target, logging::target_of(__FILE__));
  EXPECT_NE(refusals[0].target, logging::target_of("src/api/handlers/handler_support.cpp"));
  ASSERT_FALSE(refusals[0].spans.empty());
  EXPECT_EQ(refusals[0].spans.back().name, "get_note_mcp");
  std::vector<std::string> span_fields;
  for (const auto& field : refusals[0].spans.back().fields) span_fields.push_back(field.name);
  // The second field's name is built from the "note" argument.
  EXPECT_EQ(span_fields, (std::vector<std::string>{"project_id", "note_id"}));

  // Same request, now with a scope: the count goes from 0 to 1.
  request.set_extension(middleware::project_token::ProjectScope{"p1"});
  EXPECT_EQ(get_scoped_by_id(t.state, request, "get_note_mcp", "note", count_scoped_read).status, 200);
  EXPECT_EQ(scoped_reads, 1);
}

TEST(HandlerSupportTest, ChecksStopAtTheFirstRefusalAndAbsentValuesPass) {
  std::vector<std::string> ran;
  auto passes = [&](std::string name) {
    // The name is copied because the check runs after this outer lambda has returned.
    return [&ran, name]() -> Checked {
      ran.push_back(name);
      return {};
    };
  };
  auto refuses = [&](std::string name) {
    return [&ran, name]() -> Checked {
      ran.push_back(name);
      return std::unexpected(errors::ApiError::bad_request(name));
    };
  };

  EXPECT_TRUE(first_refusal({passes("a"), passes("b")}));
  auto refused = first_refusal({passes("c"), refuses("d"), refuses("e")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "d");
  // "e" is missing, since "d" refused before it.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));

  auto always_refuses = [](std::string_view field, std::string_view value) -> Checked {
    return std::unexpected(errors::ApiError::bad_request(fmt::format("{}={}", field, value)));
  };
  // The check refuses everything, so passing proves it was not called.
  EXPECT_TRUE(optional_check(always_refuses, "name", std::nullopt));
  auto present = optional_check(always_refuses, "name", std::string("x"));
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, "name=x");
}

}  // namespace
}  // namespace quorvane::api::handlers::support
