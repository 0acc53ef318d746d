// A fresh main database and version database side by side, and a small planning state with
// fixed ids and times, for the snapshot and restore tests.
//
// plant_planning_state writes two projects: p1 "Alpha" (older; active task t1) with phases ph1
// (order 1) and ph2 (order 2), tasks t2 then t1 in ph1 and t3 in ph2, decision d1, hooks
// h_low (priority 1) and h_high (priority 5), nodes n1 and n2 and mapping m1; p2 "Beta" with
// phase ph3, node n3 and mapping m3. Edges: e12 (n1 -> n2) and e31 (n3 -> n1, across projects).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/schema.h"
#include "db/sqlite.h"
#include "db/version.h"
#include "db/version_schema.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

class SnapshotDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place_fresh_main_database(dir / "quorvane.db");
    auto main_opened = db::Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(main_opened) << main_opened.error();
    main_db = std::move(*main_opened);
    ASSERT_TRUE(main_db.exec("PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(db::schema::initialize_db(main_db));
    auto version_opened = db::Connection::open_read_write((dir / "quorvane.version.db").string());
    ASSERT_TRUE(version_opened) << version_opened.error();
    version_db = std::move(*version_opened);
    ASSERT_TRUE(db::version_schema::initialize_version_db(version_db));
  }

  static inline const std::string kTokenP1 = std::string(64, 'a');
  static inline const std::string kTokenP2 = std::string(64, 'b');

  void plant_planning_state() {
    ASSERT_TRUE(main_db.exec(fmt::format(R"sql(
INSERT INTO project (id, name, goal_statement, created_at, updated_at, mcp_token) VALUES
  ('p1', 'Alpha', 'ship it', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', '{}'),
  ('p2', 'Beta', 'keep it', '2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z', '{}');
INSERT INTO phase (id, project_id, name, phase_order, status, created_at, updated_at) VALUES
  ('ph2', 'p1', 'Build', 2, 'pending', '2024-01-03T00:00:00.000Z', '2024-01-03T00:00:00.000Z'),
  ('ph1', 'p1', 'Design', 1, 'active', '2024-01-04T00:00:00.000Z', '2024-01-04T00:00:00.000Z'),
  ('ph3', 'p2', 'Only', 1, 'pending', '2024-01-03T00:00:00.000Z', '2024-01-03T00:00:00.000Z');
INSERT INTO task (id, phase_id, name, status, created_at, updated_at) VALUES
  ('t1', 'ph1', 'Second', 'in_progress', '2024-01-06T00:00:00.000Z', '2024-01-06T00:00:00.000Z'),
  ('t2', 'ph1', 'First', 'backlog', '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z'),
  ('t3', 'ph2', 'Later', 'backlog', '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z');
UPDATE project SET active_task_id = 't1' WHERE id = 'p1';
INSERT INTO decision_log (id, project_id, task_id, decision, made_by, created_at) VALUES
  ('d1', 'p1', 't1', 'Use SQLite', 'user', '2024-01-07T00:00:00.000Z');
INSERT INTO hook (id, project_id, name, trigger_event, action, priority, install_targets, created_at) VALUES
  ('h_low', 'p1', 'late', 'stop', 'warn', 1, '["claude-code"]', '2024-01-08T00:00:00.000Z'),
  ('h_high', 'p1', 'early', 'pre_tool_use', 'block', 5, '[]', '2024-01-09T00:00:00.000Z');
INSERT INTO context_node (id, project_id, name, type, scope_level, content, phase_id, created_at, updated_at) VALUES
  ('n1', 'p1', 'Auth rule', 'rule', 'project', 'tokens rotate daily', 'ph1', '2024-01-10T00:00:00.000Z',
   '2024-01-10T00:00:00.000Z'),
  ('n2', 'p1', 'Api spec', 'spec', 'project', 'routes answer json', NULL, '2024-01-11T00:00:00.000Z',
   '2024-01-11T00:00:00.000Z'),
  ('n3', 'p2', 'Style', 'standard', 'project', 'two spaces', NULL, '2024-01-10T00:00:00.000Z',
   '2024-01-10T00:00:00.000Z');
INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, created_at) VALUES
  ('e12', 'n1', 'n2', 'depends_on', '2024-01-12T00:00:00.000Z'),
  ('e31', 'n3', 'n1', 'related_to', '2024-01-13T00:00:00.000Z');
INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id, created_at) VALUES
  ('m1', 'p1', 'src/auth/**', 'n1', '2024-01-14T00:00:00.000Z'),
  ('m3', 'p2', 'lib/**', 'n3', '2024-01-14T00:00:00.000Z');
)sql",
                                         kTokenP1, kTokenP2)));
  }

  // `n` version events of another entity, stamped `at` (or now).
  void log_events(int n, std::optional<std::string> at = std::nullopt) {
    for (int i = 0; i < n; ++i) {
      if (at) {
        ASSERT_TRUE(version_db.execute(
            "INSERT INTO spec_event (timestamp, entity_type, entity_id, event_type, actor) "
            "VALUES (?1, 'task', 'elsewhere', 'create', 'user')",
            *at));
      } else {
        ASSERT_TRUE(db::version::log_event(version_db, "task", "elsewhere", "create", std::nullopt, std::nullopt,
                                           std::nullopt, "user", std::nullopt, std::nullopt));
      }
    }
  }

  std::vector<db::version::SpecSnapshot> snapshots() {
    auto all = db::version::list_snapshots(version_db);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : std::vector<db::version::SpecSnapshot>{};
  }

  // The ids of one member of a document, in order.
  static std::vector<std::string> ids_in(const nlohmann::json& document, const std::string& member) {
    std::vector<std::string> ids;
    for (const auto& record : document.at(member)) ids.push_back(record.at("id"));
    return ids;
  }

  int64_t count(db::Connection& conn, const std::string& sql) {
    auto n = conn.query_int64(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  TempDir dir;
  db::Connection main_db;
  db::Connection version_db;
};

}  // namespace quorvane::testing
