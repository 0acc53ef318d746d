/*
 * Exercises the phase functions against a fresh database holding projects p1 and p2, which the
 * shared fixture prepares for each test. Most tests create phases through the fixture's helper,
 * call one operation, then compare the returned value with the stored row or a row count. Refusals
 * are checked by message together with kind or hint, and often by reading back that nothing
 * changed. The JSON tests write a phase out and read it back, and the paging tests follow cursors
 * built from the last row kept.
 */
#include "db/phase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/planning_fixture.h"
#include "db/task_report.h"

namespace quorvane::db::phase {
namespace {

using PhaseTest = testing::PlanningTest;

// Keeps the list's order, so comparing the names also checks the sorting.
std::vector<std::string> names_of(const std::vector<Phase>& phases) {
  std::vector<std::string> names;
  for (const auto& p : phases) names.push_back(p.name);
  return names;
}

TEST_F(PhaseTest, CreateAppliesDefaultsAndAnswersTheStoredRow) {
  // The helper passes just project, name and order, so every other value asserted here is a
  // default.
  Phase p = phase("Design", 1);
  EXPECT_EQ(p.id.size(), 32u);
  EXPECT_EQ(p.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.project_id, "p1");
  EXPECT_EQ(p.status, "pending");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.acceptance_criteria, "");
  EXPECT_EQ(p.boundary, "");
  EXPECT_EQ(p.deliverables, "[]");
  EXPECT_EQ(p.dependencies, "[]");
  EXPECT_EQ(p.path_globs, "[]");
  EXPECT_EQ(p.created_at, p.updated_at);
  // Comparing whole structs shows that create answered exactly what a later read finds, timestamps
  // included.
  EXPECT_EQ(*get_phase(conn, p.id), p);

  // Given texts are stored as given, the list texts unparsed.
  auto full = create_phase(conn, {.project_id = "p1", .name = "Build", .phase_order = -2, .status = "active",
                                  .description = "d", .boundary = "b", .deliverables = "", .dependencies = "{\"a\":1}"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->phase_order, -2);
  EXPECT_EQ(full->status, "active");
  // An empty text that was given stays empty and is not replaced by the default "[]".
  EXPECT_EQ(full->deliverables, "");
  EXPECT_EQ(full->dependencies, "{\"a\":1}");
}

TEST_F(PhaseTest, CreateRefusesBadStatusAndUnknownProjectWritingNothing) {
  // The status is matched exactly: a capital letter, an unknown word, an empty text and a leading
  // space are each refused.
  for (const std::string status : {"Active", "done", "", " pending"}) {
    auto created = create_phase(conn, {.project_id = "p1", .name = "n", .phase_order = 1, .status = status});
    ASSERT_FALSE(created) << status;
    EXPECT_EQ(created.error().message(),
              fmt::format("invalid phase status '{}': must be pending, active, complete, or skipped", status));
    EXPECT_EQ(created.error().hint(), ErrorHint::Invalid);
  }
  auto orphan = create_phase(conn, {.project_id = "nope", .name = "n", .phase_order = 1});
  ASSERT_FALSE(orphan);
  // The default status is valid here, so the unknown project is what fails, and it surfaces as a
  // database error.
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
  // The four bad statuses and the orphan together must have left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM phase"), 0);
}

TEST_F(PhaseTest, JsonFormKeepsFieldOrderAndListsAsText) {
  Phase p = phase("Design", 7);
  // The ordered type keeps the order in which members were written, with path_globs last. The
  // plain json type would sort the keys and hide a change of order.
  nlohmann::ordered_json json = p;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "name", "phase_order", "status", "description",
                                            "acceptance_criteria", "boundary", "deliverables", "dependencies",
                                            "created_at", "updated_at", "path_globs"}));
  EXPECT_TRUE(json["phase_order"].is_number_integer());
  EXPECT_EQ(json["deliverables"], "[]");  // a string, not an array

  // Parsing into the plain json type sorts the keys, so this round trip also shows that reading
  // does not depend on member order.
  auto back = phase_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST_F(PhaseTest, SnapshotReaderDefaultsPathGlobsAndRefusesBadMembers) {
  nlohmann::json full = phase("Design", 3);
  // Both lambdas edit a copy, so each case differs from the valid phase by a single member.
  auto without = [&](const char* key) {
    auto copy = full;
    copy.erase(key);
    return copy.dump();
  };
  auto with = [&](const char* key, nlohmann::json value) {
    auto copy = full;
    copy[key] = std::move(value);
    return copy.dump();
  };
  struct Case {
    std::string name, text, error;  // error empty: the read succeeds
  };
  // Of the two members removed here, path_globs has a default and deliverables does not. Null is
  // not the same as absent: a null path_globs is refused. The repeated key has to be written as
  // raw text, since a json object can't hold one key twice.
  const std::vector<Case> cases = {
      {"no path_globs", without("path_globs"), ""},
      {"extra member", with("project_name", "x"), ""},
      {"no deliverables", without("deliverables"), "missing field `deliverables`"},
      {"order as text", with("phase_order", "3"), "invalid type for `phase_order`: string, expected i64"},
      {"order as fraction", with("phase_order", 1.5), "invalid type for `phase_order`: number, expected i64"},
      {"null name", with("name", nullptr), "invalid type for `name`: null, expected a string"},
      {"null path_globs", with("path_globs", nullptr), "invalid type for `path_globs`: null, expected a string"},
      {"repeated key", R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"not an object", "[1]", "invalid type: array, expected struct Phase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_phase(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // Both successful cases expect "[]": one gets it from the reader's default, the other from
      // the stored phase.
      EXPECT_EQ(read->path_globs, "[]");
      EXPECT_EQ(read->phase_order, 3);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::Serialization);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST_F(PhaseTest, UpdateReplacesOnlyGivenFields) {
  Phase p = phase("Design", 1);
  // Creation and update can fall in the same millisecond, so the stamp is moved far back to make a
  // new one visible.
  ASSERT_TRUE(conn.execute("UPDATE phase SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", p.id));

  auto status_only = update_phase(conn, p.id, {.status = "complete"});
  ASSERT_TRUE(status_only) << status_only.error();
  // The expected value is the original with just the status and the new stamp changed, so an
  // update that touched another field would fail the comparison.
  Phase expected = p;
  expected.status = "complete";
  expected.updated_at = status_only->updated_at;
  EXPECT_EQ(*status_only, expected);
  EXPECT_NE(status_only->updated_at, "2000-01-01T00:00:00.000Z");

  // Nothing given still restamps; an empty text is a value.
  ASSERT_TRUE(conn.execute("UPDATE phase SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", p.id));
  auto nothing = update_phase(conn, p.id, {});
  ASSERT_TRUE(nothing);
  EXPECT_NE(nothing->updated_at, "2000-01-01T00:00:00.000Z");
  auto emptied = update_phase(conn, p.id, {.phase_order = 9, .deliverables = "", .path_globs = "[\"src/**\"]"});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->phase_order, 9);
  EXPECT_EQ(emptied->deliverables, "");
  EXPECT_EQ(emptied->path_globs, "[\"src/**\"]");
  EXPECT_EQ(emptied->created_at, p.created_at);
  EXPECT_EQ(emptied->name, "Design");
}

TEST_F(PhaseTest, UpdateChecksStatusBeforeLookingThePhaseUp) {
  Phase p = phase("Design");
  struct Case {
    std::string id, status, message;
  };
  // The first case has both a missing id and a bad status, and the status message wins, which
  // fixes the order of the checks. The second, with a valid status, gets as far as the lookup.
  const std::vector<Case> cases = {
      {"missing", "archived", "invalid phase status 'archived': must be pending, active, complete, or skipped"},
      {"missing", "active", "phase not found: missing"},
      {p.id, "Complete", "invalid phase status 'Complete': must be pending, active, complete, or skipped"},
  };
  for (const auto& c : cases) {
    auto updated = update_phase(conn, c.id, {.status = c.status});
    ASSERT_FALSE(updated) << c.status;
    EXPECT_EQ(updated.error().message(), c.message);
  }
  EXPECT_EQ(get_phase(conn, p.id)->status, "pending");
}

TEST_F(PhaseTest, DeleteTakesTasksReportsAndSearchRowWithIt) {
  Phase p = phase("Design");
  auto t = task(p.id);
  ASSERT_TRUE(task_report::create_task_report(
      conn, t.id, {"d", "p", "a", std::nullopt, "c", "f", "YES"}, std::nullopt));
  // The search row names its phase by entity_type and entity_id, so it is planted with this id to
  // show that deletion finds it as well as the task and its report.
  ASSERT_TRUE(conn.execute("INSERT INTO specs_fts(entity_type, entity_id, name, content) VALUES ('phase', ?1, 'n', '')",
                           p.id));

  ASSERT_TRUE(delete_phase(conn, p.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_report"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'phase'"), 0);

  // Deleting twice is an error that names the id, not a silent success.
  auto again = delete_phase(conn, p.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "phase not found: " + p.id);
  EXPECT_EQ(again.error().hint(), ErrorHint::NotFound);
}

TEST_F(PhaseTest, ScopedReadHidesOtherProjects) {
  Phase mine = phase("Mine", 1, "p1");
  Phase theirs = phase("Theirs", 1, "p2");
  // The result wraps an optional: a phase of another project and an unknown id both read as
  // success with no value, so a caller can't tell them apart.
  EXPECT_EQ(*get_phase_scoped(conn, "p1", mine.id), mine);
  EXPECT_EQ(*get_phase_scoped(conn, "p1", theirs.id), std::nullopt);
  EXPECT_EQ(*get_phase_scoped(conn, "p1", "missing"), std::nullopt);
  // The unscoped read still finds the phase, so the empty answer above came from the scope and not
  // from a missing row.
  EXPECT_TRUE(get_phase(conn, theirs.id));
}

TEST_F(PhaseTest, PagesRunByOrderThenIdAndKeepPhasesThatShareAnOrder) {
  // Orders 1, 2, 2, 3, 5; the two of order 2 straddle the first page boundary.
  phase("one", 1);
  phase("two-a", 2);
  phase("two-b", 2);
  phase("three", 3);
  phase("five", 5);
  phase("elsewhere", 2, "p2");
  // The unpaged list serves as the reference order for the pages below.
  auto all = list_phases(conn, "p1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 10; ++pages) {
    auto rows = list_phases_paginated(conn, "p1", 2, cursor);
    ASSERT_TRUE(rows) << rows.error();
    // A limit of 2 may answer three rows, the third meaning that another page follows. Here the
    // caller has to drop it.
    ASSERT_LE(rows->size(), 3u);
    bool more = rows->size() > 2;
    if (more) rows->pop_back();
    for (const auto& p : *rows) seen.push_back(p.name);
    if (!more) break;
    // The extra row must be gone before the cursor is taken. The first fetch holds orders 1, 2 and
    // 2; a cursor from its third row would skip the second phase of order 2.
    cursor = page_cursor(rows->back());
  }
  EXPECT_EQ(seen, names_of(*all));
  EXPECT_EQ(seen.size(), 5u);
  // The list's own order: by phase order, ties by id.
  EXPECT_LT((*all)[1].id, (*all)[2].id);
}

TEST_F(PhaseTest, BareAndSignedCursorsSelectOrdersStrictlyAbove) {
  phase("zero", 0);
  phase("three", 3);
  phase("four", 4);
  struct Case {
    std::string cursor;
    std::vector<std::string> names;
  };
  // The phase at the cursor's own order is left out, so "4" gives an empty page and not an error,
  // while "-1" lets order 0 through.
  const std::vector<Case> cases = {
      {"3", {"four"}},
      {"+3", {"four"}},
      {"-1", {"zero", "three", "four"}},
      {"4", {}},
  };
  for (const auto& c : cases) {
    auto rows = list_phases_paginated(conn, "p1", 10, c.cursor);
    ASSERT_TRUE(rows) << c.cursor;
    EXPECT_EQ(names_of(*rows), c.names) << c.cursor;
  }
}

TEST_F(PhaseTest, CursorWithoutAnIntegerOrderIsRefused) {
  phase("zero", 0);
  // Text that is no 64-bit integer is refused and not read as 0, which would answer a successful
  // empty page because the lone phase has order 0. In "x|abc" the id part does not help, since the
  // key is still no number.
  for (const std::string cursor : {"abc", "", "1.5", "+", "- 1", "99999999999999999999", "x|abc", "+-1"}) {
    auto rows = list_phases_paginated(conn, "p1", 10, cursor);
    ASSERT_FALSE(rows) << cursor;
    EXPECT_EQ(rows.error().hint(), ErrorHint::Invalid) << cursor;
    EXPECT_EQ(rows.error().message(),
              fmt::format("invalid cursor '{}': expected <phase_order> or <phase_order>|<id>", cursor));
  }
}

TEST_F(PhaseTest, StatusVocabularyIsExact) {
  // Surrounding spaces are not trimmed and "completed" is not accepted for "complete".
  for (const std::string ok : {"pending", "active", "complete", "skipped"}) EXPECT_TRUE(validate_phase_status(ok));
  for (const std::string bad : {"Pending", "completed", "", "active "}) EXPECT_FALSE(validate_phase_status(bad));
}

}  // namespace
}  // namespace quorvane::db::phase
