// The taxonomy endpoints as the user interface meets them: through the router and its readers.
#include "api/handlers/taxonomy_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/project.h"
#include "db/schema.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::taxonomy_api {
namespace {

using nlohmann::json;

class TaxonomyRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    auto conn = t.state->db->lock();
    project = *db::project::create_project(*conn, "Alpha", "g");
  }

  Response send(std::string method, const std::string& path_and_query, std::optional<std::string> body = std::nullopt,
                std::string content_type = "application/json") {
    Request request;
    request.method = std::move(method);
    auto question = path_and_query.find('?');
    request.full_path = "/api/v1/internal" + path_and_query.substr(0, question);
    if (question != std::string::npos) request.query = path_and_query.substr(question + 1);
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (body) {
      if (!content_type.empty()) request.headers.add("Content-Type", content_type);
      request.body = *body;
    }
    return app(request);
  }

  int64_t count(const std::string& where = "1") {
    return *t.state->db->lock()->query_int64("SELECT COUNT(*) FROM taxonomy_entry WHERE " + where);
  }
  std::string id_of(const std::string& canonical, const std::string& synonym) {
    return **t.state->db->lock()->query_optional_text(
        "SELECT id FROM taxonomy_entry WHERE project_id IS NULL AND canonical = ?1 AND synonym = ?2", canonical, synonym);
  }
  static std::string error_body(std::string_view code, std::string_view message) {
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
  }

  testing::TestState t;
  App app;
  db::project::Project project;
};

TEST_F(TaxonomyRoutesTest, ListingFiltersByScopeDomainAndExactSource) {
  Response all = send("GET", "/taxonomy");
  ASSERT_EQ(all.status, 200);
  const json rows = json::parse(all.body);
  ASSERT_EQ(rows.size(), 199u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto before = rows[i - 1]["canonical"].get<std::string>() + '\x01' + rows[i - 1]["synonym"].get<std::string>();
    const auto here = rows[i]["canonical"].get<std::string>() + '\x01' + rows[i]["synonym"].get<std::string>();
    EXPECT_LT(before, here);
  }
  EXPECT_TRUE(all.body.starts_with(R"([{"id":")"));
  EXPECT_NE(all.body.find(R"(","project_id":null,"canonical":"api","synonym":"api","domain":"backend","source":"system","active":true,"created_at":")"),
            std::string::npos);

  ASSERT_EQ(send("POST", "/taxonomy", json{{"project_id", project.id}, {"canonical", "x"}, {"synonym", "y"},
                                            {"domain", "security"}}.dump())
                .status,
            201);
  struct Case {
    std::string query;
    std::size_t expected;
  };
  const Case cases[] = {
      {"source=user", 0},           {"source=System", 0},
      {"source=system", 199},       {"project_id=" + project.id, 200},
      {"project_id=nobody", 199},   {"project_id=" + project.id + "&source=user", 1},
      {"domain=security", 31},      {"project_id=" + project.id + "&domain=security", 32},
      {"domain=", 0},               {"unknown=1", 199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response response = send("GET", "/taxonomy?" + c.query);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(json::parse(response.body).size(), c.expected);
  }
  Response twice = send("GET", "/taxonomy?source=a&source=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `source`");
}

TEST_F(TaxonomyRoutesTest, CreatingAUserRow) {
  Response created = send("POST", "/taxonomy", R"({"canonical":"api","synonym":"webhook"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const json row = json::parse(created.body);
  EXPECT_EQ(row["project_id"], nullptr);
  EXPECT_EQ(row["domain"], nullptr);
  EXPECT_EQ(row["source"], "user");
  EXPECT_EQ(row["active"], true);
  EXPECT_EQ(row["id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(created.body.starts_with(R"({"id":")"));

  // The same pair again is the client's conflict, not a server fault.
  Response again = send("POST", "/taxonomy", R"({"canonical":"api","synonym":"webhook"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("CONFLICT", "taxonomy entry already exists: api/webhook"));

  // Terms are stored as given; only their emptiness is judged after trimming.
  Response spaced = send("POST", "/taxonomy", R"({"canonical":" api ","synonym":"hook","source":"inferred","domain":""})");
  ASSERT_EQ(spaced.status, 201);
  EXPECT_EQ(json::parse(spaced.body)["canonical"], " api ");
  EXPECT_EQ(json::parse(spaced.body)["domain"], "");
}

TEST_F(TaxonomyRoutesTest, RefusedBodiesWriteNothing) {
  const int64_t before = count();
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string answer;  // exact body, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {R"({"canonical":"   ","synonym":" "})", "application/json", 400,
       error_body("VALIDATION_ERROR", "canonical must not be empty")},
      {"{\"canonical\":\"\u3000\",\"synonym\":\"x\"}", "application/json", 400,
       error_body("VALIDATION_ERROR", "canonical must not be empty")},
      {R"({"canonical":"api","synonym":"\t\n"})", "application/json", 400,
       error_body("VALIDATION_ERROR", "synonym must not be empty")},
      {R"({"canonical":"api","synonym":"rest2","source":"manual"})", "application/json", 400,
       error_body("VALIDATION_ERROR", "invalid source 'manual': must be system, user, or inferred")},
      {R"({"canonical":"api","synonym":"rest2","project_id":"ghost"})", "application/json", 404,
       error_body("NOT_FOUND", "project not found: ghost")},
      {R"({"canonical":"api"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `synonym`"},
      {R"({"canonical":"api","synonym":5})", "application/json", 422, "Failed to deserialize*"},
      {R"({"canonical":"a","synonym":"b","synonym":"c"})", "application/json", 422, "Failed to deserialize*"},
      {R"({"canonical":"a","synonym":"b","active":"yes"})", "application/json", 201, "*"},  // unknown members ignored
      {R"({"canonical":"a",)", "application/json", 400, "Failed to parse the request body as JSON: *"},
      {R"({"canonical":"a","synonym":"b2"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  int64_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response response = send("POST", "/taxonomy", c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.answer.ends_with('*')) {
      EXPECT_TRUE(response.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << response.body;
    } else {
      EXPECT_EQ(response.body, c.answer);
    }
    if (c.status == 201) ++created;
  }
  EXPECT_EQ(count(), before + created);
}

TEST_F(TaxonomyRoutesTest, UpdatingAndDeletingRows) {
  const std::string rest = id_of("api", "rest");
  Response off = send("PUT", "/taxonomy/" + rest, R"({"active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  json row = json::parse(off.body);
  EXPECT_EQ(row["active"], false);
  EXPECT_EQ(row["canonical"], "api");
  EXPECT_EQ(row["synonym"], "rest");
  EXPECT_EQ(row["domain"], "backend");
  EXPECT_EQ(row["source"], "system");

  Response kept = send("PUT", "/taxonomy/" + rest, R"({"domain":null,"synonym":"rest-api"})");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(json::parse(kept.body)["domain"], "backend");
  EXPECT_EQ(json::parse(kept.body)["synonym"], "rest-api");

  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"nope", R"({"canonical":""})", 400, error_body("VALIDATION_ERROR", "canonical must not be empty")},
      {"nope", R"({"synonym":"  "})", 400, error_body("VALIDATION_ERROR", "synonym must not be empty")},
      {"nope", R"({"active":true})", 404, error_body("NOT_FOUND", "taxonomy_entry not found: nope")},
      {rest, R"({"synonym":"graphql"})", 409, error_body("CONFLICT", "taxonomy entry already exists: api/graphql")},
      {rest, R"({"active":"no"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response response = send("PUT", "/taxonomy/" + c.id, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.answer.empty()) { EXPECT_EQ(response.body, c.answer); }
  }
  EXPECT_EQ(json::parse(send("PUT", "/taxonomy/" + rest, "{}").body), json::parse(kept.body));

  const std::string db = id_of("database", "db");
  Response deleted = send("DELETE", "/taxonomy/" + db);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  Response again = send("DELETE", "/taxonomy/" + db);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("NOT_FOUND", "taxonomy_entry not found: " + db));
}

TEST_F(TaxonomyRoutesTest, ADeactivationSurvivesAnOpeningAndADeletionDoesNot) {
  const std::string rest = id_of("api", "rest");
  ASSERT_EQ(send("PUT", "/taxonomy/" + rest, R"({"active":false})").status, 200);
  ASSERT_EQ(send("DELETE", "/taxonomy/" + id_of("database", "db")).status, 204);
  ASSERT_TRUE(db::schema::initialize_db(*t.state->db->lock()));  // what the next start runs
  EXPECT_EQ(count(), 199);
  EXPECT_EQ(count("id = '" + rest + "' AND active = 0"), 1);
  EXPECT_EQ(count("canonical = 'database' AND synonym = 'db' AND active = 1"), 1);
}

TEST_F(TaxonomyRoutesTest, ResetRestoresTheBuiltInsAndKeepsUserRows) {
  ASSERT_EQ(send("POST", "/taxonomy", R"({"canonical":"mine","synonym":"word"})").status, 201);
  ASSERT_EQ(send("POST", "/taxonomy", json{{"project_id", project.id}, {"canonical", "api"}, {"synonym", "rest"}}.dump())
                .status,
            201);
  ASSERT_EQ(send("PUT", "/taxonomy/" + id_of("api", "rest"), R"({"active":false,"domain":"edited"})").status, 200);
  ASSERT_EQ(send("DELETE", "/taxonomy/" + id_of("database", "db")).status, 204);

  Response reset = send("POST", "/taxonomy/reset-defaults");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, R"({"count":199})");
  EXPECT_EQ(count("source = 'system' AND active = 1 AND project_id IS NULL"), 199);
  EXPECT_EQ(count("canonical = 'api' AND synonym = 'rest' AND project_id IS NULL AND domain = 'backend'"), 1);
  EXPECT_EQ(count("source = 'user'"), 2);

  // A user's global row holding a built-in pair keeps it; the count drops by one.
  ASSERT_TRUE(t.state->db->lock()->exec(
      "UPDATE taxonomy_entry SET source = 'user' WHERE project_id IS NULL AND canonical = 'api' AND synonym = 'rest'"));
  Response second = send("POST", "/taxonomy/reset-defaults");
  EXPECT_EQ(second.body, R"({"count":198})");
  EXPECT_EQ(count("canonical = 'api' AND synonym = 'rest' AND project_id IS NULL AND source = 'user'"), 1);
}

TEST_F(TaxonomyRoutesTest, AFailedResetLeavesTheVocabularyAsItWas) {
  ASSERT_TRUE(t.state->db->lock()->exec(
      "CREATE TRIGGER refuse_zod BEFORE INSERT ON taxonomy_entry WHEN NEW.synonym = 'zod' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Response failed = send("POST", "/taxonomy/reset-defaults");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("INTERNAL_ERROR", "database error: refused"));
  EXPECT_EQ(count("source = 'system'"), 199);
  EXPECT_TRUE(t.state->db->lock()->autocommit());
}

}  // namespace
}  // namespace quorvane::api::handlers::taxonomy_api
