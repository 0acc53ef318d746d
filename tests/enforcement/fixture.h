// A fresh main database with two projects ("p1", "p2") and helpers that store the records an
// enforcement derivation reads and an acceptance writes: decisions, phases, context nodes,
// file mappings, a repository connection with its file snapshot, and pending proposals.
// Records are inserted with explicit ids and creation times, so their order is fixed.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/enforcement_proposal.h"
#include "db/project.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

// The void helpers check with ASSERT_TRUE, which leaves only the helper itself; the test that
// called it goes on after the failure is recorded. The helpers that return a value use EXPECT_TRUE
// and a fallback instead, because ASSERT macros need a void function.
class EnforcementDbTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the file, the connection, the schema, then the rows. A failed
  // ASSERT here also keeps googletest from running the test body.
  void SetUp() override {
    place_fresh_main_database(dir / "quorvane.db");
    auto opened = db::Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(db::schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec(
        "INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'Ship it'), ('p2', 'Two', 'g')"));
  }

  // Sets all three columns at once, so leaving out tech_stack resets it to an empty object. The
  // strings are stored unchecked, which lets a test store malformed JSON.
  void set_project_texts(const std::string& project, const std::string& constraints, const std::string& non_goals,
                         const std::string& tech_stack = "{}") {
    ASSERT_TRUE(conn.execute("UPDATE project SET constraints = ?1, non_goals = ?2, tech_stack = ?3 WHERE id = ?4",
                             constraints, non_goals, tech_stack, project));
  }

  // Decisions share one creation time unless a test passes its own, so a test that depends on
  // their order must give distinct times.
  void decision(const std::string& id, const std::string& text, const std::string& project = "p1",
                const std::string& forbids = "[]", const std::string& at = "2026-01-01T00:00:00.000Z") {
    ASSERT_TRUE(conn.execute("INSERT INTO decision_log (id, project_id, decision, rationale, made_by, created_at, forbids) "
                             "VALUES (?1, ?2, ?3, 'because', 'user', ?4, ?5)",
                             id, project, text, at, forbids));
  }

  // The description and boundary are constants that expected documents spell out as "desc" and
  // "bound"; changing them here breaks those comparisons.
  void phase(const std::string& id, const std::string& name, int64_t order = 1, const std::string& project = "p1",
             const std::string& path_globs = "[]") {
    ASSERT_TRUE(conn.execute("INSERT INTO phase (id, project_id, name, phase_order, description, boundary, path_globs) "
                             "VALUES (?1, ?2, ?3, ?4, 'desc', 'bound', ?5)",
                             id, project, name, order, path_globs));
  }

  // The name is derived from the id, as in "name-n1". Keep second between 0 and 59: it is printed
  // with two digits into a timestamp, and the times sort correctly as text only while their width
  // is equal.
  void node(const std::string& id, const std::string& type, const std::string& content = "body", bool active = true,
            const std::string& project = "p1", int second = 0) {
    ASSERT_TRUE(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content, active, "
                             "created_at) VALUES (?1, ?2, ?3, ?4, 'project', ?5, ?6, ?7)",
                             id, project, "name-" + id, type, content, active,
                             fmt::format("2026-01-01T00:00:{:02}.000Z", second)));
  }

  // The id is 16 random bytes in hex, 32 digits, so a node can be given several mappings without a
  // clash.
  void mapping(const std::string& node_id, const std::string& glob, const std::string& project = "p1") {
    ASSERT_TRUE(conn.execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) "
                             "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3)",
                             project, glob, node_id));
  }

  void repository(const std::string& project = "p1") {
    ASSERT_TRUE(conn.execute("INSERT INTO repo_connection (id, project_id, path) VALUES (?1, ?2, '/nowhere')",
                             "repo-" + project, project));
  }

  void snapshot_file(const std::string& path, const std::string& project = "p1") {
    ASSERT_TRUE(conn.execute("INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES (?1, ?2, 1, 1)",
                             project, path));
  }

  // Stores one pending proposal (replacing the project's pending set); answers its id.
  std::string proposal(const std::string& kind, const std::string& ref, const std::string& payload,
                       const std::string& item_text = "", const std::string& project = "p1") {
    db::enforcement_proposal::NewProposal p{kind, ref, payload, true, "why", item_text};
    // Because the pending set is replaced, exactly one proposal is listed afterwards and the front
    // one is the one just stored. An earlier call's proposal for the same project is no longer
    // pending.
    auto stored = db::enforcement_proposal::replace_pending(conn, project, "manual", {p});
    EXPECT_TRUE(stored) << stored.error();
    auto listed = db::enforcement_proposal::list_by_project(conn, project, std::string("pending"));
    EXPECT_TRUE(listed && listed->size() == 1u);
    return listed && !listed->empty() ? listed->front().id : std::string();
  }

  db::project::Project project_row(const std::string& id = "p1") {
    auto project = db::project::get_project(conn, id);
    EXPECT_TRUE(project) << project.error();
    return project ? *project : db::project::Project{};
  }

  std::string text(const std::string& sql) {
    auto value = conn.query_optional_text(sql);
    EXPECT_TRUE(value) << value.error();
    return value && *value ? **value : std::string("<none>");
  }

  // A count is never negative, so the -1 returned after a failed query cannot pass for a real
  // result.
  int64_t count(const std::string& sql) {
    auto n = conn.query_int64(sql);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  // Members are destroyed in reverse order, so the connection goes before the folder that holds
  // its database file. Keep dir declared first.
  TempDir dir;
  db::Connection conn;
};

}  // namespace quorvane::testing
