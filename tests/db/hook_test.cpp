/*
 * Checks how hooks are created, read, listed, paged, updated and deleted, and how a hook is turned
 * into JSON and parsed back. Tests create hooks through create_hook, mostly by way of the
 * fixture's make, and compare what later calls return with that first result. Where order depends
 * on age, created_at is overwritten after creation, since rows made in quick succession can share
 * a timestamp. Some tests also write to the table directly, to reach states that the store
 * functions would not produce themselves.
 */
#include "db/hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "api/handlers/validation.h"
#include "db/graph_fixture.h"
#include "db/pagination.h"

namespace quorvane::db::hook {
namespace {

// Adds hook helpers to the shared fixture, which supplies conn and the projects p1 and p2.
class HookStoreTest : public testing::GraphTest {
 protected:
  // A refused create fails the test but does not stop it: the caller then goes on with a default
  // Hook. Tests that expect a refusal call create_hook directly.
  Hook make(const std::string& name, const std::string& trigger = "pre_tool_use", int64_t priority = 0,
            bool active = true, const std::string& project = "p1") {
    auto created = create_hook(conn, {.project_id = project,
                                      .name = name,
                                      .trigger_event = trigger,
                                      .action = "run " + name,
                                      .priority = priority,
                                      .active = active});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : Hook{};
  }
  // Reduces a list to names in their given order, so one comparison checks both membership and
  // sorting.
  static std::vector<std::string> names(const std::vector<Hook>& hooks) {
    std::vector<std::string> out;
    for (const auto& h : hooks) out.push_back(h.name);
    return out;
  }
};

TEST_F(HookStoreTest, MinimalCreateReadsBackWithDefaultsAndItsJsonForm) {
  auto created = create_hook(conn, {.project_id = "p1", .name = "n", .trigger_event = "stop", .action = "echo hi"});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->drift_threshold, "medium");
  EXPECT_EQ(created->fail_mode, "open");
  EXPECT_EQ(created->priority, 0);
  EXPECT_TRUE(created->active);
  EXPECT_FALSE(created->system_origin);
  EXPECT_TRUE(created->install_targets.empty());
  EXPECT_EQ(created->tool_filter, std::nullopt);
  EXPECT_EQ(created->action, "echo hi");
  // The record returned by create must equal the stored row in full, including the id and
  // created_at that the caller did not supply.
  EXPECT_EQ(*get_hook(conn, created->id), *created);

  // ordered_json keeps members in the order they were written, whereas plain json would sort the
  // keys and hide a change of order from the check below.
  nlohmann::ordered_json json = *created;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "name", "trigger_event", "tool_filter", "action",
                                            "drift_threshold", "fail_mode", "priority", "active", "system_origin",
                                            "install_targets", "created_at"}));
  // An unset filter is written as null and not left out, so the key list stays the same for hooks
  // with and without one.
  EXPECT_TRUE(json["tool_filter"].is_null());
  EXPECT_TRUE(json["install_targets"].is_array());
  EXPECT_TRUE(json["priority"].is_number_integer());
  EXPECT_TRUE(json["active"].is_boolean());

  // The snapshot reader takes the form back, also without the two later members.
  auto back = parse_hook(json.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *created);
  // Both members fall back to false and an empty list when absent. The created hook holds just
  // those values, so the equality below still works as a check.
  json.erase("system_origin");
  json.erase("install_targets");
  back = parse_hook(json.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *created);
}

TEST_F(HookStoreTest, SnapshotReaderRefusesMalformedRecords) {
  nlohmann::json full = make("n");
  struct Case {
    std::string text;
    std::string message;
  };
  // Works on a copy, so each case differs from the valid record in one member only.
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
  // Values are not converted to fit: 1.5 is not cut to 1, and the text "true" is no boolean. The
  // duplicate case is raw text because a json object cannot hold one key twice; it also lacks the
  // other fields, so the duplicate must be reported before anything missing.
  const std::vector<Case> cases = {
      {without("active"), "missing field `active`"},
      {without("priority"), "missing field `priority`"},
      {without("trigger_event"), "missing field `trigger_event`"},
      {with("priority", 1.5), "invalid type for `priority`: number, expected i64"},
      {with("active", "true"), "invalid type for `active`: string, expected a boolean"},
      {with("install_targets", "codex"), "invalid type for `install_targets`: string, expected a sequence"},
      {"[1]", "invalid type: array, expected struct Hook"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hook(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST_F(HookStoreTest, TheTableRefusesBadValuesAndUnknownProjects) {
  struct Case {
    NewHook hook;
    std::string message_start;
  };
  // create_hook passes these values on and the database refuses them: the first two break a CHECK,
  // the last a foreign key. Only the start of the message is compared, as SQLite may add details
  // after it.
  const std::vector<Case> cases = {
      {{.project_id = "p1", .name = "n", .trigger_event = "stop", .action = "a", .drift_threshold = "extreme"},
       "CHECK constraint failed"},
      {{.project_id = "p1", .name = "n", .trigger_event = "stop", .action = "a", .fail_mode = "shut"},
       "CHECK constraint failed"},
      {{.project_id = "nope", .name = "n", .trigger_event = "stop", .action = "a"}, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto created = create_hook(conn, c.hook);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::Database);
    EXPECT_TRUE(created.error().message().starts_with(c.message_start)) << created.error().message();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hook"), 0);
}

TEST_F(HookStoreTest, OrderedListsGoByPriorityThenAgeAndTriggerListsOnlyActive) {
  auto low = make("low", "pre_tool_use", 1);
  auto high = make("high", "pre_tool_use", 5);
  auto older = make("older", "pre_tool_use", 1);
  auto off = make("off", "pre_tool_use", 9, /*active=*/false);
  make("elsewhere", "stop", 3);
  make("other project", "pre_tool_use", 7, true, "p2");
  // low was created before older but gets the later time, so sorting by creation order instead of
  // created_at would swap the two.
  set_created_at("hook", low.id, "2024-01-01T00:00:02.000Z");
  set_created_at("hook", older.id, "2024-01-01T00:00:01.000Z");

  auto all = list_hooks(conn, "p1");
  ASSERT_TRUE(all) << all.error();
  // Priorities run 9, 5, 3, 1, 1, and the tie at 1 goes to the older row. The inactive hook is
  // still listed here, while the p2 hook with priority 7 is not.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"off", "high", "elsewhere", "older", "low"}));
  auto triggered = list_hooks_by_trigger(conn, "p1", "pre_tool_use");
  ASSERT_TRUE(triggered);
  // "off" drops out as inactive and "elsewhere" because its trigger is "stop"; the rest keep the
  // order of the full list.
  EXPECT_EQ(names(*triggered), (std::vector<std::string>{"high", "older", "low"}));
  // Exact comparison: an agent's own event name matches nothing.
  EXPECT_TRUE(list_hooks_by_trigger(conn, "p1", "PreToolUse")->empty());
  EXPECT_TRUE(list_hooks(conn, "no such project")->empty());
  (void)high;
  (void)off;
}

TEST_F(HookStoreTest, RecordsStoredInOneMillisecondListInStoredOrderAndPageWithoutLoss) {
  std::vector<std::string> stored;
  for (int i = 0; i < 5; ++i) stored.push_back(make("h" + std::to_string(i)).name);
  ASSERT_TRUE(conn.exec("UPDATE hook SET created_at = '2024-01-01T00:00:00.000Z'"));
  // Priorities and times are all equal now, so the order of storing is what remains to break the
  // tie.
  EXPECT_EQ(names(*list_hooks(conn, "p1")), stored);

  // Pages of two over five rows sharing one timestamp: every row once, none skipped.
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  while (true) {
    // The query may return one row more than the limit, as the next test shows. from_results is
    // given the same limit of 2, and the cursor must come from the last row kept on the page, or
    // the following page would lose a row.
    auto rows = list_hooks_paginated(conn, "p1", 2, cursor);
    ASSERT_TRUE(rows) << rows.error();
    auto page = pagination::PaginatedResponse<Hook>::from_results(std::move(*rows), 2, page_cursor);
    // insert reports false in second when the id was already seen, which catches a row repeated on
    // a later page.
    for (const auto& h : page.data) EXPECT_TRUE(seen.insert(h.id).second) << "repeated " << h.name;
    ++pages;
    if (!page.has_more) break;
    ASSERT_TRUE(page.next_cursor);
    // The cursor joins time and id with "|". With five equal times only the id part can tell where
    // the next page starts.
    EXPECT_EQ(*page.next_cursor, page.data.back().created_at + "|" + page.data.back().id);
    cursor = page.next_cursor;
    // Stops the loop if the cursor fails to advance and has_more stays true.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen.size(), 5u);
  // Five rows in pages of two make 2 + 2 + 1.
  EXPECT_EQ(pages, 3);
}

TEST_F(HookStoreTest, BareCreatedAtCursorSelectsStrictlyOlderRows) {
  auto a = make("a");
  auto b = make("b");
  auto c = make("c");
  set_created_at("hook", a.id, "2024-01-01T00:00:01.000Z");
  set_created_at("hook", b.id, "2024-01-01T00:00:02.000Z");
  set_created_at("hook", c.id, "2024-01-01T00:00:03.000Z");
  auto first = list_hooks_paginated(conn, "p1", 2, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"c", "b", "a"}));  // limit + 1 rows
  // This is exactly the time of b, and without an id part the comparison is strict: b itself is
  // left out and only a remains.
  auto next = list_hooks_paginated(conn, "p1", 2, std::string("2024-01-01T00:00:02.000Z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(names(*next), std::vector<std::string>{"a"});
  EXPECT_TRUE(list_hooks_paginated(conn, "p1", 2, std::string(""))->empty());
}

TEST_F(HookStoreTest, UpdateOverlaysOnlyTheGivenFields) {
  // priority, tool_filter and fail_mode differ from their defaults, so an update that reset
  // unnamed fields would be noticed.
  auto created = create_hook(conn, {.project_id = "p1", .name = "n", .trigger_event = "stop", .action = "a",
                                    .priority = 4, .tool_filter = std::string("Bash"), .fail_mode = "closed"});
  ASSERT_TRUE(created);
  ASSERT_TRUE(set_install_targets(conn, created->id, {"codex"}));

  // false counts as a given value here and must not be mistaken for a field left unset.
  auto updated = update_hook(conn, created->id, {.active = false});
  ASSERT_TRUE(updated) << updated.error();
  Hook expected = *created;
  expected.active = false;
  // created was read before the targets were stored, so they have to be added to the expected
  // record by hand.
  expected.install_targets = {"codex"};
  EXPECT_EQ(*updated, expected);

  updated = update_hook(conn, created->id, {.name = "m", .priority = -3, .tool_filter = std::string("")});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "m");
  EXPECT_EQ(updated->priority, -3);
  EXPECT_EQ(updated->tool_filter, std::optional<std::string>(""));
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_EQ(updated->install_targets, std::vector<std::string>{"codex"});

  auto refused = update_hook(conn, created->id, {.drift_threshold = "extreme"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
  // The refused update must leave the row alone; "medium" is the default that create filled in.
  EXPECT_EQ(get_hook(conn, created->id)->drift_threshold, "medium");
}

TEST_F(HookStoreTest, MissingRecordsAreNotFoundForEveryOperation) {
  auto h = make("n");
  // Deleting a real hook gives an id of the proper form that once existed, and the same id then
  // serves for all four operations.
  ASSERT_TRUE(delete_hook(conn, h.id));
  const std::string expected = "hook not found: " + h.id;
  // Takes any result type, because the operations return different ones; the label tells which of
  // them failed.
  auto check = [&](const auto& result, const char* operation) {
    ASSERT_FALSE(result) << operation;
    EXPECT_EQ(result.error().kind(), ErrorKind::Other) << operation;
    EXPECT_EQ(result.error().hint(), ErrorHint::NotFound) << operation;
    EXPECT_EQ(result.error().message(), expected) << operation;
  };
  check(get_hook(conn, h.id), "get");
  check(update_hook(conn, h.id, {.name = "x"}), "update");
  check(delete_hook(conn, h.id), "delete");
  check(set_install_targets(conn, h.id, {"codex"}), "set_install_targets");
}

TEST_F(HookStoreTest, InstallTargetsAreStoredAsCompactJsonAndBadTextFailsTheRead) {
  auto h = make("n");
  // The star unwraps the query result and leaves an optional, so a NULL column can still be told
  // apart from stored text.
  auto stored_text = [&] { return *conn.query_optional_text("SELECT install_targets FROM hook WHERE id = ?1", h.id); };
  ASSERT_TRUE(set_install_targets(conn, h.id, {"codex", "cursor", "codex"}));
  // Order and repeats are kept: the second "codex" is not merged with the first.
  EXPECT_EQ(stored_text(), std::optional<std::string>(R"(["codex","cursor","codex"])"));
  EXPECT_EQ(get_hook(conn, h.id)->install_targets, (std::vector<std::string>{"codex", "cursor", "codex"}));
  ASSERT_TRUE(set_install_targets(conn, h.id, {}));
  EXPECT_EQ(stored_text(), std::optional<std::string>("[]"));

  // Three ways to be wrong: no JSON at all, JSON that is not an array, and an array whose element
  // is not a string. One such row fails the whole list.
  for (const char* bad : {"not json", "{}", "[1]"}) {
    ASSERT_TRUE(conn.execute("UPDATE hook SET install_targets = ?1 WHERE id = ?2", std::string(bad), h.id));
    auto listed = list_hooks(conn, "p1");
    ASSERT_FALSE(listed) << bad;
    EXPECT_EQ(listed.error().kind(), ErrorKind::Database);
    // Index 11 is the position of install_targets counted from zero, the same place it has in the
    // JSON key order checked above. Moving the column in the query would change this message.
    EXPECT_TRUE(listed.error().message().starts_with("Conversion error from type Text at index: 11, "))
        << listed.error().message();
  }
}

TEST_F(HookStoreTest, CanonicalTriggerEventsAreExactAndAgreeWithRequestValidation) {
  // The store's list and the request check are separate functions; running both over the same
  // names shows when only one of them has been changed.
  for (auto event : kCanonicalTriggerEvents) {
    EXPECT_TRUE(is_canonical_trigger_event(event)) << event;
    EXPECT_TRUE(api::handlers::validation::validate_trigger_event(event)) << event;
  }
  // Near misses matter here: other case, a cut-off name and a trailing space are refused, with no
  // trimming or case folding.
  for (const char* other : {"Stop", "", "pre_tool", "PreToolUse", "stop ", "notification"}) {
    EXPECT_FALSE(is_canonical_trigger_event(other)) << other;
    EXPECT_FALSE(api::handlers::validation::validate_trigger_event(other)) << other;
  }
}

}  // namespace
}  // namespace quorvane::db::hook
