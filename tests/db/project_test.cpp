#include "db/project.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "db/project_import.h"
#include "db/project_kanban_db.h"
#include "db/schema.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::db::project {
namespace {

bool is_token(const std::string& text) {
  if (text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ProjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::place_fresh_main_database(dir / "quorvane.db");
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(schema::initialize_db(conn));
  }
  Project make(const std::string& name) {
    auto created = create_project(conn, name, "goal");
    EXPECT_TRUE(created) << created.error();
    return created.value_or(Project{});
  }
  // Pins a project's created_at, so ordering tests do not depend on the clock.
  void set_created(const std::string& id, const std::string& created_at) {
    ASSERT_TRUE(conn.execute("UPDATE project SET created_at = ?1 WHERE id = ?2", created_at, id));
  }
  int64_t count(const std::string& sql) { return *conn.query_int64(sql); }

  testing::TempDir dir;
  Connection conn;
};

TEST_F(ProjectStoreTest, NewProjectReadsBackWithDefaults) {
  auto p = make("Alpha");
  EXPECT_EQ(p.id.size(), 32u);
  EXPECT_EQ(p.name, "Alpha");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.goal_statement, "goal");
  EXPECT_EQ(p.tech_stack, "{}");
  EXPECT_EQ(p.constraints, "[]");
  EXPECT_EQ(p.non_goals, "[]");
  EXPECT_EQ(p.agent_adapter_id, "generic-mcp");
  EXPECT_EQ(p.active_task_id, std::nullopt);
  EXPECT_FALSE(p.report_hook_enabled);
  EXPECT_EQ(p.updated_at, p.created_at);
  EXPECT_TRUE(is_token(p.mcp_token)) << p.mcp_token;
  EXPECT_EQ(*get_project(conn, p.id), p);

  auto full = create_project(conn, "Beta", "g", "d", R"({"lang":"c++"})", R"(["c"])", R"(["n"])", "claude-code");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->description, "d");
  EXPECT_EQ(full->tech_stack, R"({"lang":"c++"})");
  EXPECT_EQ(full->constraints, R"(["c"])");
  EXPECT_EQ(full->non_goals, R"(["n"])");
  EXPECT_EQ(full->agent_adapter_id, "claude-code");
  EXPECT_NE(full->mcp_token, p.mcp_token);
}

TEST_F(ProjectStoreTest, NameIsUniqueOnCreateOnlyAndExactly) {
  make("alpha");
  auto other_case = create_project(conn, "Alpha", "g");
  ASSERT_TRUE(other_case) << other_case.error();
  // A repeated name is a conflict whatever words it holds.
  for (const std::string name : {"alpha", "invalid not found stale"}) {
    if (name != "alpha") make(name);
    auto again = create_project(conn, name, "g");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "project name already in use: " + name);
    EXPECT_EQ(again.error().hint(), ErrorHint::Conflict);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 3);
  // A rename may give two projects the same name.
  auto renamed = update_project(conn, other_case->id, std::string("alpha"), {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "alpha");
}

TEST_F(ProjectStoreTest, UpdateKeepsAbsentFieldsAndRefreshesUpdatedAt) {
  auto p = make("Alpha");
  ASSERT_TRUE(conn.execute("UPDATE project SET description = 'old', updated_at = '2000-01-01T00:00:00.000Z' "
                           "WHERE id = ?1",
                           p.id));
  auto same = update_project(conn, p.id, {}, {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->description, "old");
  EXPECT_EQ(same->name, "Alpha");
  EXPECT_GT(same->updated_at, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(same->created_at, p.created_at);

  auto changed = update_project(conn, p.id, std::string("Beta"), std::string(""), std::string("g2"),
                                std::string(R"({"a":1})"), std::string("[1]"), std::string("[2]"),
                                std::string("cursor"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->name, "Beta");
  EXPECT_EQ(changed->description, "");
  EXPECT_EQ(changed->goal_statement, "g2");
  EXPECT_EQ(changed->tech_stack, R"({"a":1})");
  EXPECT_EQ(changed->constraints, "[1]");
  EXPECT_EQ(changed->non_goals, "[2]");
  EXPECT_EQ(changed->agent_adapter_id, "cursor");
  EXPECT_EQ(changed->mcp_token, p.mcp_token);
}

TEST_F(ProjectStoreTest, MissingProjectIsNotFoundEverywhere) {
  auto p = make("Alpha");
  ASSERT_TRUE(delete_project(conn, p.id));
  const std::string expected = "project not found: " + p.id;
  EXPECT_EQ(get_project(conn, p.id).error().message(), expected);
  EXPECT_EQ(update_project(conn, p.id, std::string("x"), {}, {}, {}, {}, {}, {}).error().message(), expected);
  EXPECT_EQ(delete_project(conn, p.id).error().message(), expected);
  EXPECT_EQ(rotate_mcp_token(conn, p.id).error().message(), expected);
  EXPECT_EQ(get_project(conn, p.id).error().hint(), ErrorHint::NotFound);
  // The flag read has no not-found form: callers test existence first.
  auto flag = get_report_hook_enabled(conn, p.id);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().kind(), ErrorKind::Database);
  EXPECT_EQ(flag.error().message(), "Query returned no rows");
}

TEST_F(ProjectStoreTest, DeleteCascadesToTheProjectsRows) {
  auto p = make("Alpha");
  auto keep = make("Beta");
  ASSERT_TRUE(db::project_import::create_repo_connection(conn, p.id, "/repo"));
  ASSERT_TRUE(db::project_import::create_repo_connection(conn, keep.id, "/other"));
  ASSERT_TRUE(conn.execute("INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', ?1, 'P', 1)", p.id));
  ASSERT_TRUE(conn.execute("INSERT INTO task (id, phase_id, name) VALUES ('t1', 'ph', 'T')"));
  ASSERT_TRUE(delete_project(conn, p.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_connection"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM phase"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_TRUE(get_project(conn, keep.id));
}

TEST_F(ProjectStoreTest, RotationReplacesTheToken) {
  auto p = make("Alpha");
  auto first = rotate_mcp_token(conn, p.id);
  auto second = rotate_mcp_token(conn, p.id);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_token(*first));
  EXPECT_TRUE(is_token(*second));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*find_project_by_token(conn, p.mcp_token), std::nullopt);
  EXPECT_EQ(*find_project_by_token(conn, *first), std::nullopt);
  auto found = find_project_by_token(conn, *second);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, p.id);
  // A restored row's empty token never identifies it.
  ASSERT_TRUE(conn.execute("UPDATE project SET mcp_token = '' WHERE id = ?1", p.id));
  EXPECT_EQ(*find_project_by_token(conn, ""), std::nullopt);
}

TEST_F(ProjectStoreTest, ListsOrderByCreationThenId) {
  auto a = make("A");
  auto b = make("B");
  auto c = make("C");
  set_created(a.id, "2026-01-01T00:00:00.000Z");
  set_created(b.id, "2026-01-02T00:00:00.000Z");
  set_created(c.id, "2026-01-02T00:00:00.000Z");  // shares b's timestamp

  auto all = list_projects(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, a.id);

  // Page by one through the newest-first list: no row is skipped or repeated, even where two
  // rows share a timestamp.
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (int page = 0; page < 5; ++page) {
    auto rows = list_projects_paginated(conn, 1, after);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_LE(rows->size(), 2u);
    if (rows->empty()) break;
    seen.push_back(rows->front().id);
    if (rows->size() == 1) break;
    after = project_cursor(rows->front());
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u);
  EXPECT_EQ(seen.back(), a.id);

  // A bare timestamp cursor leaves out every row of that timestamp; the empty text gives none.
  auto bare = list_projects_paginated(conn, 10, std::string("2026-01-02T00:00:00.000Z"));
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ(bare->front().id, a.id);
  EXPECT_TRUE(list_projects_paginated(conn, 10, std::string(""))->empty());
  EXPECT_EQ(list_projects_paginated(conn, 2, std::nullopt)->size(), 3u);
}

TEST_F(ProjectStoreTest, ReportHookFlag) {
  auto p = make("Alpha");
  EXPECT_FALSE(*get_report_hook_enabled(conn, p.id));
  ASSERT_TRUE(set_report_hook_enabled(conn, p.id, true));
  EXPECT_TRUE(*get_report_hook_enabled(conn, p.id));
  EXPECT_TRUE(get_project(conn, p.id)->report_hook_enabled);
  ASSERT_TRUE(conn.execute("UPDATE project SET report_hook_enabled = 7 WHERE id = ?1", p.id));
  EXPECT_TRUE(*get_report_hook_enabled(conn, p.id));
  EXPECT_TRUE(set_report_hook_enabled(conn, "ghost", true));
}

TEST_F(ProjectStoreTest, ActiveTaskPointer) {
  using project_kanban_db::get_active_task_id;
  using project_kanban_db::set_active_task_id;
  auto p = make("Alpha");
  ASSERT_TRUE(conn.execute("INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', ?1, 'P', 1)", p.id));
  ASSERT_TRUE(conn.execute("INSERT INTO task (id, phase_id, name) VALUES ('t1', 'ph', 'T')"));
  EXPECT_EQ(*get_active_task_id(conn, p.id), std::nullopt);
  ASSERT_TRUE(set_active_task_id(conn, p.id, std::string("t1")));
  EXPECT_EQ(*get_active_task_id(conn, p.id), "t1");
  EXPECT_EQ(get_project(conn, p.id)->active_task_id, "t1");
  // Unknown task: foreign key; unknown project: silently nothing.
  EXPECT_EQ(set_active_task_id(conn, p.id, std::string("nope")).error().kind(), ErrorKind::Database);
  EXPECT_TRUE(set_active_task_id(conn, "ghost", std::string("t1")));
  EXPECT_EQ(get_active_task_id(conn, "ghost").error().message(), "Query returned no rows");
  // Deleting the task clears the pointer; clearing explicitly moves updated_at.
  ASSERT_TRUE(conn.exec("DELETE FROM task WHERE id = 't1'"));
  EXPECT_EQ(*get_active_task_id(conn, p.id), std::nullopt);
  ASSERT_TRUE(conn.execute("UPDATE project SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", p.id));
  ASSERT_TRUE(set_active_task_id(conn, p.id, std::nullopt));
  EXPECT_GT(get_project(conn, p.id)->updated_at, "2000-01-01T00:00:00.000Z");
}

TEST_F(ProjectStoreTest, RowMappingRefusesWrongTypes) {
  auto p = make("Alpha");
  ASSERT_TRUE(conn.execute("UPDATE project SET report_hook_enabled = 'yes' WHERE id = ?1", p.id));
  auto read = get_project(conn, p.id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Database);
}

TEST(ProjectJsonTest, WritesThirteenKeysInOrderAndReadsThemBack) {
  Project p{"id1", "Alpha", "", "g", "{}", "[]", "[]", "generic-mcp", std::nullopt, false, "c", "u", ""};
  nlohmann::ordered_json out = p;
  EXPECT_EQ(out.dump(),
            R"({"id":"id1","name":"Alpha","description":"","goal_statement":"g","tech_stack":"{}",)"
            R"("constraints":"[]","non_goals":"[]","agent_adapter_id":"generic-mcp","active_task_id":null,)"
            R"("report_hook_enabled":false,"created_at":"c","updated_at":"u","mcp_token":""})");
  EXPECT_EQ(*parse_project(out.dump()), p);

  p.active_task_id = "t";
  p.report_hook_enabled = true;
  EXPECT_EQ(*parse_project(nlohmann::ordered_json(p).dump()), p);
}

TEST(ProjectJsonTest, ReaderRules) {
  nlohmann::json base = nlohmann::json::parse(nlohmann::ordered_json(Project{"i", "n", "d", "g", "{}", "[]", "[]",
                                                                             "a", "t", true, "c", "u", "tok"})
                                                  .dump());
  auto without = [&](const char* key) {
    auto copy = base;
    copy.erase(key);
    return copy;
  };
  // Optional keys may be absent.
  auto lean = project_from_json(without("active_task_id"));
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->active_task_id, std::nullopt);
  lean = project_from_json(without("report_hook_enabled"));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->report_hook_enabled);

  struct Case {
    nlohmann::json value;
    std::string names;
  };
  auto with = [&](const char* key, nlohmann::json v) {
    auto copy = base;
    copy[key] = std::move(v);
    return copy;
  };
  const Case refused[] = {
      {without("mcp_token"), "mcp_token"},
      {with("name", 5), "name"},
      {with("report_hook_enabled", nullptr), "report_hook_enabled"},
      {with("active_task_id", 3), "active_task_id"},
  };
  for (const auto& c : refused) {
    auto read = project_from_json(c.value);
    ASSERT_FALSE(read) << c.names;
    EXPECT_NE(read.error().message().find(c.names), std::string::npos) << read.error().message();
  }
  // Unknown keys are skipped however often they occur; record keys may not repeat.
  std::string text = base.dump();
  text.insert(1, R"("extra":1,"extra":2,)");
  EXPECT_TRUE(parse_project(text));
  text.insert(1, R"("name":"first",)");
  auto repeated = parse_project(text);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message().find("duplicate field `name`"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::db::project
