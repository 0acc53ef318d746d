// A project's governance over fresh databases, for the tests of change tracking: projects,
// nodes, file mappings, in-progress tasks and depends_on edges stored directly, and row reads.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/raw_change.h"
#include "support/test_state.h"

namespace quorvane::testing {

// Each helper takes the database lock itself and gives it up on return, so a test holding a
// connection of its own should end that scope before calling one. When an insert fails, project,
// node and mapping record it without stopping the test and return an empty id.
class ChangeFixture : public ::testing::Test {
 protected:
  std::string project(const std::string& name = "Alpha") {
    auto conn = t.state->db->lock();
    auto created = db::project::create_project(*conn, name, "g");
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : std::string();
  }
  std::string node(const std::string& project_id, const std::string& name) {
    auto conn = t.state->db->lock();
    auto created = db::context_node::create_context_node(
        *conn, {project_id, name, "rule", "project", "", name + " content"});
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : std::string();
  }
  std::string mapping(const std::string& project_id, const std::string& glob, const std::string& node_id) {
    auto conn = t.state->db->lock();
    auto created = db::file_mapping::create_file_mapping(*conn, project_id, glob, node_id);
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : std::string();
  }
  // An in-progress task (in a phase of its own) depending on the given JSON list of node ids.
  std::string task(const std::string& project_id, const std::string& dependencies,
                   const std::string& status = "in_progress") {
    auto conn = t.state->db->lock();
    // A task row points to a phase, so the phase has to be inserted first; RETURNING hands back
    // the generated id in the same statement.
    auto phase = conn->query_optional_text(
        "INSERT INTO phase (project_id, name, phase_order) VALUES (?1, 'P', 1) RETURNING id", project_id);
    EXPECT_TRUE(phase && *phase);
    auto id = conn->query_optional_text(
        "INSERT INTO task (phase_id, name, status, context_dependencies) VALUES (?1, 'T', ?2, ?3) RETURNING id",
        **phase, status, dependencies);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }
  // The edge runs from source to target, so depends_on(one, governing) says that one depends on
  // governing. ASSERT_TRUE leaves only this function, not the calling test.
  void depends_on(const std::string& source, const std::string& target) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, source, target, "depends_on"));
  }
  // A failed query gives -1, which no COUNT can return, so it cannot pass for a real result.
  int64_t count(const std::string& sql) {
    auto conn = t.state->db->lock();
    auto n = conn->query_int64(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  // A failed query and a null value both come back as "<null>", but only the failure is also
  // recorded against the test.
  std::string text(const std::string& sql) {
    auto conn = t.state->db->lock();
    auto value = conn->query_optional_text(sql);
    EXPECT_TRUE(value) << value.error();
    return value && *value ? **value : std::string("<null>");
  }

  // Builds the change in memory and stores nothing. The path should be relative, because joining
  // an absolute one would drop the placeholder root.
  static db::RawChange change_of(const std::string& project_id, const std::string& path,
                                                     db::ChangeType type,
                                                     std::string source = "file_watch") {
    db::RawChange change;
    change.absolute_path = std::filesystem::path("/nonexistent-root") / path;
    change.file_path = path;
    change.source = std::move(source);
    change.project_id = project_id;
    change.change_type = type;
    return change;
  }

  // googletest builds a new fixture object for each test, so rows and sessions are not carried
  // from one to the next.
  TestState t;
};

}  // namespace quorvane::testing
