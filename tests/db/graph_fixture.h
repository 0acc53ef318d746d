// A fresh main database with two projects ("p1", "p2"), for the context-graph store tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/context_node.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

class GraphTest : public ::testing::Test {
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

  // A node that must be created; fails the test otherwise.
  db::context_node::ContextNode node(const std::string& name, const std::string& project = "p1",
                                     const std::string& scope_level = "project", const std::string& scope_name = "",
                                     const std::string& type = "rule", const std::string& content = "body") {
    auto created = db::context_node::create_context_node(
        conn, {.project_id = project, .name = name, .type = type, .scope_level = scope_level,
               .scope_name = scope_name, .content = content});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : db::context_node::ContextNode{};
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
