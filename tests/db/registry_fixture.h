// A registry database in a temporary directory with three registered projects, each in a
// workspace of its own, for the workspace, link and shared-node storage tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/open.h"
#include "db/registry.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_registry(dir / "registry.db");
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    auto registered = db::registry::register_projects(conn, {{"pa", "Alpha"}, {"pb", "Beta"}, {"pc", "Gamma"}});
    ASSERT_TRUE(registered) << registered.error();
  }

  std::string workspace_of(std::string_view project_id) {
    auto entry = db::registry::get_registry_entry(conn, project_id);
    EXPECT_TRUE(entry) << entry.error();
    return entry && entry->workspace_id ? *entry->workspace_id : std::string();
  }

  int64_t count(std::string_view table) {
    auto counted = conn.query_int64("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(counted) << counted.error();
    return counted.value_or(-1);
  }

  TempDir dir;
  db::Connection conn;
};

}  // namespace quorvane::testing
