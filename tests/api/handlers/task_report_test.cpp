#include "api/handlers/task_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers/planning_fixture.h"

namespace quorvane::api::handlers::task_report {
namespace {

using nlohmann::json;

json certificate(const std::string& answer = "YES") {
  return {{"definitions", "d"},    {"premises", "p"},          {"analysis", "a"},
          {"counterexample", "c"}, {"formal_conclusion", "f"}, {"answer", answer}};
}

class TaskReportHandlersTest : public testing::PlanningHandlersTest {
 protected:
  void SetUp() override {
    PlanningHandlersTest::SetUp();
    mine = make_task(make_phase(p1, "Design").id).id;
    theirs = make_task(make_phase(p2, "Elsewhere").id).id;
  }

  Response file(const std::string& task_id, const std::string& body, const std::string* project = nullptr) {
    Request request = json_request("POST", body, {{"task_id", task_id}});
    if (!project) return create_task_report(t.state, request);
    request = scoped(std::move(request), *project);
    return create_task_report_mcp(t.state, request);
  }
  Response list(const std::string& task_id, const std::string* project = nullptr) {
    Request request = plain("GET", {{"task_id", task_id}});
    if (!project) return list_task_reports(t.state, request);
    request = scoped(std::move(request), *project);
    return list_task_reports_mcp(t.state, request);
  }

  std::string mine, theirs;
};

TEST_F(TaskReportHandlersTest, FilingAndListingNewestFirstWithoutFollowUps) {
  json empty = body_of(list(mine));
  EXPECT_EQ(empty, json({{"reports", json::array()}}));

  json body = {{"certificate", certificate()}, {"agent_session_hint", " s-1 "}, {"note", "ignored"}};
  Response first = file(mine, body.dump());
  ASSERT_EQ(first.status, 201) << first.body;
  json stored = body_of(first);
  EXPECT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored["task_id"], mine);
  EXPECT_EQ(stored["agent_session_hint"], " s-1 ");
  EXPECT_TRUE(stored["edge_cases"].is_null());
  Response second = file(mine, body.dump(), &p1);
  ASSERT_EQ(second.status, 201) << second.body;
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE task_report SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1",
                              stored["id"].get<std::string>()));
  }

  json listed = body_of(list(mine, &p1));
  ASSERT_EQ(listed["reports"].size(), 2u);
  EXPECT_EQ(listed["reports"][0]["id"], body_of(second)["id"]);
  EXPECT_EQ(listed["reports"][1]["id"], stored["id"]);
  EXPECT_EQ(count_version("SELECT COUNT(*) FROM spec_event"), 0);
  EXPECT_EQ(count_version("SELECT COUNT(*) FROM spec_snapshot"), 0);
  EXPECT_TRUE(exports.empty());
  EXPECT_TRUE(digest_roots.empty());
}

TEST_F(TaskReportHandlersTest, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::string task_id;
    bool agent;
    std::string body;
    int status;
    std::string message;  // start of the error message, or of a plain-text refusal
  };
  json blank = certificate();
  blank["definitions"] = "  \u00a0";
  const std::vector<Case> cases = {
      {"missing task before a bad certificate", "missing", false, json{{"certificate", blank}}.dump(), 404,
       "task not found: missing"},
      {"another project's task", theirs, true, json{{"certificate", certificate()}}.dump(), 404,
       fmt::format("task {} not found", theirs)},
      {"blank definitions", mine, false, json{{"certificate", blank}}.dump(), 400,
       "certificate field 'definitions' is required"},
      {"lower-case answer", mine, true, json{{"certificate", certificate("yes")}}.dump(), 400,
       "certificate answer must be YES|NO|PARTIAL, got 'yes'"},
      {"no certificate", "missing", false, R"({"agent_session_hint":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `certificate`"},
      {"certificate without answer", mine, false,
       json{{"certificate", json{{"definitions", "d"}, {"premises", "p"}, {"analysis", "a"},
                                 {"counterexample", "c"}, {"formal_conclusion", "f"}}}}.dump(),
       422, "Failed to deserialize the JSON body into the target type: certificate: missing field `answer`"},
      {"text for the body", mine, false, R"("report")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string, expected struct CreateReportBody"},
      {"certificate alone in an array", mine, true, json::array({certificate()}).dump(), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct CreateReportBody "
       "with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = file(c.task_id, c.body, c.agent ? &p1 : nullptr);
    EXPECT_EQ(response.status, c.status) << response.body;
    const std::string text = c.status == 422 ? response.body : error_message(response);
    EXPECT_TRUE(text.starts_with(c.message)) << text;
    if (c.status == 400) {
      EXPECT_EQ(body_of(response)["error"]["code"], "VALIDATION_ERROR");
    }
  }
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task_report"), 0);

  // The user interface may read any task's reports; an agent only its own project's.
  EXPECT_EQ(list(theirs).status, 200);
  Response hidden = list(theirs, &p1);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(error_message(hidden), fmt::format("task {} not found", theirs));
}

TEST(TaskReportErrorMapping, OnlyCertificateMessagesBecomeValidationErrors) {
  struct Case {
    QuorvaneError error;
    int status;
  };
  const std::vector<Case> cases = {
      {QuorvaneError::other("certificate field 'premises' is required"), 400},
      {QuorvaneError::other("certificate answer must be YES|NO|PARTIAL, got 'no'"), 400},
      {QuorvaneError::other("certificate"), 500},
      {QuorvaneError::other("Certificate field"), 500},
      {QuorvaneError::other("the certificate field"), 500},
      {QuorvaneError::database("certificate store locked"), 500},
      {QuorvaneError::not_found("task report not found: x"), 404},
  };
  for (const auto& c : cases) {
    auto mapped = map_create_error(c.error);
    EXPECT_EQ(mapped.status(), c.status) << c.error.message();
    if (c.status == 400) {
      EXPECT_EQ(mapped.message, c.error.message());
    }
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::task_report
