// A fresh main database with two projects ("p1", "p2") and helpers that create phases and
// tasks, for the planning-record tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/phase.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/task.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

class PlanningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place_fresh_main_database(dir / "quorvane.db");
    auto opened = db::Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(db::schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec(
        "INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g'), ('p2', 'Two', 'g')"));
  }

  // A phase that must be created; fails the test otherwise.
  db::phase::Phase phase(const std::string& name, int64_t order = 1, const std::string& project = "p1") {
    auto created = db::phase::create_phase(conn, {.project_id = project, .name = name, .phase_order = order});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::phase::Phase{};
  }

  db::task::Task task(const std::string& phase_id, const std::string& name = "t") {
    auto created = db::task::create_task(conn, {.phase_id = phase_id, .name = name});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::task::Task{};
  }

  // Rows are created within one millisecond; tests that need a fixed order set the times.
  void set_created_at(const std::string& table, const std::string& id, const std::string& at) {
    ASSERT_TRUE(conn.execute(fmt::format("UPDATE {} SET created_at = ?1 WHERE id = ?2", table), at, id));
  }

  int64_t count(const std::string& sql) {
    auto n = conn.query_int64(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  TempDir dir;
  db::Connection conn;
};

}  // namespace quorvane::testing
