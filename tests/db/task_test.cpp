/*
 * These tests cover the life of a task row: status normalisation, creation, JSON reading, partial
 * update, deletion with its dependants, project-scoped reads and paging. Creation and update both
 * turn a status alias into its stored form, so the aliases never appear in a row that is read
 * back. Tasks hang off a phase, and the phase decides which project they belong to. The paging
 * test acts as a client would, asking for a page, dropping the surplus row and building the next
 * cursor from the last row it kept.
 */
#include "db/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "db/planning_fixture.h"
#include "db/project_kanban_db.h"
#include "db/task_report.h"

namespace quorvane::db::task {
namespace {

using TaskTest = testing::PlanningTest;

// Reduces tasks to names in their listed order, so order can be checked without knowing the
// generated ids.
std::vector<std::string> names_of(const std::vector<Task>& tasks) {
  std::vector<std::string> names;
  for (const auto& t : tasks) names.push_back(t.name);
  return names;
}

TEST_F(TaskTest, StatusesAndAliasesNormalise) {
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // none: refused
  };
  // Five statuses map to themselves and three aliases map onto them: blocked to pending, skipped
  // to backlog, complete to done. Matching is exact, so a capital letter or a leading space is
  // refused rather than repaired.
  const std::vector<Case> cases = {
      {"backlog", "backlog"}, {"pending", "pending"}, {"in_progress", "in_progress"}, {"review", "review"},
      {"done", "done"},       {"blocked", "pending"}, {"skipped", "backlog"},         {"complete", "done"},
      {"Done", std::nullopt}, {" done", std::nullopt}, {"", std::nullopt},            {"archived", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stored = normalize_task_status(c.input);
    if (c.stored) {
      ASSERT_TRUE(stored) << c.input;
      EXPECT_EQ(*stored, *c.stored);
    } else {
      ASSERT_FALSE(stored) << c.input;
      EXPECT_EQ(stored.error().message(),
                fmt::format("invalid task status '{}': must be backlog, pending, in_progress, review, or done",
                            c.input));
      EXPECT_EQ(stored.error().hint(), ErrorHint::Invalid);
    }
  }
}

TEST_F(TaskTest, CreateAppliesDefaultsAndNormalisesTheStatus) {
  auto p = phase("Design");
  Task t = task(p.id, "Write");
  EXPECT_EQ(t.id.size(), 32u);
  EXPECT_EQ(t.status, "backlog");
  EXPECT_EQ(t.spec, "");
  EXPECT_EQ(t.constraints, "[]");
  EXPECT_EQ(t.acceptance_criteria, "");
  EXPECT_EQ(t.context_dependencies, "[]");
  // Both times are equal on a new row, so a task that was never updated can be recognised by
  // comparing them.
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_EQ(*get_task(conn, t.id), t);

  // An explicitly empty `constraints` is kept as given; the "[]" default applies only when the
  // field is left out.
  auto completed = create_task(conn, {.phase_id = p.id, .name = "c", .status = "complete", .constraints = ""});
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, "done");
  EXPECT_EQ(completed->constraints, "");

  auto refused = create_task(conn, {.phase_id = p.id, .name = "c", .status = "Done"});
  ASSERT_FALSE(refused);
  auto orphan = create_task(conn, {.phase_id = "nope", .name = "c"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
  // The two rows are "Write" and the completed task; the bad status and the unknown phase added
  // nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 2);
}

TEST_F(TaskTest, JsonFormAndSnapshotReader) {
  Task t = task(phase("Design").id);
  nlohmann::ordered_json json = t;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it->is_string()) << it.key();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "phase_id", "name", "status", "spec", "constraints",
                                            "acceptance_criteria", "context_dependencies", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(json["constraints"], "[]");

  // An unknown key such as `project_id` is ignored on reading, whereas a missing or null field
  // below is refused. A snapshot may therefore carry more than the task's own fields, but not
  // fewer.
  nlohmann::json extra = json;
  extra["project_id"] = "p1";
  auto back = parse_task(extra.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);

  nlohmann::json missing = json;
  missing.erase("context_dependencies");
  auto refused = parse_task(missing.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing field `context_dependencies`");
  nlohmann::json null_spec = json;
  null_spec["spec"] = nullptr;
  EXPECT_FALSE(parse_task(null_spec.dump()));
  EXPECT_FALSE(parse_task(R"({"name":"a","name":"b"})"));
}

TEST_F(TaskTest, UpdateKeepsAbsentFieldsAndChecksStatusFirst) {
  Task t = task(phase("Design").id, "Write");
  auto blocked = update_task(conn, t.id, {.status = "blocked", .spec = ""});
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->status, "pending");
  EXPECT_EQ(blocked->name, "Write");
  EXPECT_EQ(blocked->created_at, t.created_at);

  // Only `spec` is given, so the status must still be the "pending" that the previous update
  // stored from "blocked".
  auto cleared = update_task(conn, t.id, {.spec = "s"});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->spec, "s");
  EXPECT_EQ(cleared->status, "pending");

  struct Case {
    std::optional<std::string> status;
    std::string message;
  };
  // The task is missing in all three cases. An invalid status is reported before the lookup, while
  // a valid or absent one lets the lookup fail, so the order of the two checks shows in the
  // message.
  const std::vector<Case> cases = {
      {"archived", "invalid task status 'archived': must be backlog, pending, in_progress, review, or done"},
      {"done", "task not found: missing"},
      {std::nullopt, "task not found: missing"},
  };
  for (const auto& c : cases) {
    auto updated = update_task(conn, "missing", {.status = c.status});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), c.message);
  }
}

TEST_F(TaskTest, DeleteTakesReportsSearchRowAndActiveTaskPointer) {
  Task t = task(phase("Design").id);
  Task other = task(t.phase_id, "other");
  ASSERT_TRUE(task_report::create_task_report(conn, t.id, {"d", "p", "a", std::nullopt, "c", "f", "NO"}, std::nullopt));
  // Two projects point at different tasks, so the test can tell clearing the pointers to the
  // deleted task from clearing every pointer.
  ASSERT_TRUE(project::project_kanban_db::set_active_task_id(conn, "p1", t.id));
  ASSERT_TRUE(project::project_kanban_db::set_active_task_id(conn, "p2", other.id));
  // The search row is inserted by hand so that the delete has one to remove. The later count spans
  // all task rows in the index, not just this id.
  ASSERT_TRUE(
      conn.execute("INSERT INTO specs_fts(entity_type, entity_id, name, content) VALUES ('task', ?1, 'n', '')", t.id));

  ASSERT_TRUE(delete_task(conn, t.id));
  // The outer dereference unwraps the call's result; the inner optional is the pointer itself, now
  // empty.
  EXPECT_EQ(*project::project_kanban_db::get_active_task_id(conn, "p1"), std::nullopt);
  EXPECT_EQ(*project::project_kanban_db::get_active_task_id(conn, "p2"), other.id);
  EXPECT_TRUE(task_report::list_task_reports(conn, t.id)->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'task'"), 0);

  auto again = delete_task(conn, t.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "task not found: " + t.id);
}

TEST_F(TaskTest, ScopedReadFollowsThePhaseToItsProject) {
  Task mine = task(phase("Mine", 1, "p1").id);
  Task theirs = task(phase("Theirs", 1, "p2").id);
  EXPECT_EQ(*get_task_scoped(conn, "p1", mine.id), mine);
  // A task of another project reads exactly like a missing one: the call succeeds with no value,
  // so a caller cannot tell the two apart.
  EXPECT_EQ(*get_task_scoped(conn, "p1", theirs.id), std::nullopt);
  EXPECT_EQ(*get_task_scoped(conn, "p1", "missing"), std::nullopt);
}

TEST_F(TaskTest, PagesAreNewestFirstAndKeepTasksSharingATimestamp) {
  auto p = phase("Design");
  // t2 and t3 share a creation time and fall on either side of the first page boundary.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"t1", "2024-01-01T00:00:01.000Z"}, {"t2", "2024-01-01T00:00:02.000Z"}, {"t3", "2024-01-01T00:00:02.000Z"},
      {"t4", "2024-01-01T00:00:03.000Z"}, {"t5", "2024-01-01T00:00:04.000Z"}};
  for (const auto& [name, at] : rows) set_created_at("task", task(p.id, name).id, at);

  // The plain listing runs oldest first, the reverse of the paginated one below.
  auto all = list_tasks(conn, p.id);
  ASSERT_TRUE(all);
  EXPECT_EQ(names_of(*all).front(), "t1");
  EXPECT_EQ(names_of(*all).back(), "t5");

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // The bound of ten keeps a cursor that fails to advance from looping forever; five tasks at two
  // a page need only three rounds.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = list_tasks_paginated(conn, p.id, 2, cursor);
    ASSERT_TRUE(page) << page.error();
    // A page may hold one row more than the limit, and that surplus row is the sign that more
    // follow. Here the first call returns three rows and t5 and t4 are kept, the second returns
    // the tied pair plus t1 and keeps the pair, and the third returns t1 alone and ends the loop.
    bool more = page->size() > 2;
    if (more) page->pop_back();
    for (const auto& t : *page) seen.push_back(t.name);
    if (!more) break;
    // The cursor must come from the last kept row, after the surplus is popped. Built from the
    // surplus row, it would skip that row on the next page.
    cursor = page_cursor(page->back());
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "t5");
  EXPECT_EQ(seen.back(), "t1");
  // With five names seen and five distinct, no task was repeated or lost, whichever way the tied
  // pair sorts.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);

  // A bare creation time selects strictly older tasks; the empty text selects none.
  auto bare = list_tasks_paginated(conn, p.id, 10, std::string("2024-01-01T00:00:03.000Z"));
  ASSERT_TRUE(bare);
  // Three tasks are older than second 3: t1 and the two that share second 2. t4, created exactly
  // then, is left out.
  EXPECT_EQ(bare->size(), 3u);
  EXPECT_TRUE(list_tasks_paginated(conn, p.id, 10, std::string())->empty());
}

}  // namespace
}  // namespace quorvane::db::task
