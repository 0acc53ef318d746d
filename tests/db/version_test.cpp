/*
 * Runs the event log and the snapshot store against a real database file in a temporary folder.
 * The fixture opens the file and creates the schema before each test; tests then write through
 * log_event and create_snapshot and read back through get_events, get_snapshot and list_snapshots.
 * Plain SQL steps in where a test needs a row with chosen contents or wants to see how a value was
 * stored. Ordering, limits, error kinds and messages are pinned by exact values, and the last test
 * fixes the JSON form without a database.
 */
#include "db/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/version_schema.h"
#include "support/temp_dir.h"

namespace quorvane::db::version {
namespace {

using std::nullopt;

class VersionDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write(path());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    ASSERT_TRUE(version_schema::initialize_version_db(conn));
  }

  std::string path() const { return (dir / "quorvane.version.db").string(); }

  // An event with only the required values.
  Result<int64_t> log(std::string_view entity_type, std::string_view entity_id, std::string_view event_type = "create",
                      std::string_view actor = "user", std::optional<int64_t> snapshot_id = nullopt) {
    // The nullopts before the actor are field_changed, old_value and new_value; the one after it
    // is actor_detail.
    return log_event(conn, entity_type, entity_id, event_type, nullopt, nullopt, nullopt, actor, nullopt,
                     snapshot_id);
  }

  std::vector<int64_t> event_ids(std::optional<int64_t> limit, std::string_view entity_id = "t1") {
    // A failed read is recorded as a test failure and yields an empty list, so a caller that
    // expects no ids cannot pass by accident.
    auto events = get_events(conn, "task", entity_id, limit);
    EXPECT_TRUE(events) << events.error();
    std::vector<int64_t> ids;
    if (events) {
      for (const auto& event : *events) ids.push_back(event.id);
    }
    return ids;
  }

  std::string schema_text() {
    // Folds the whole schema into one text, so that two states compare as strings. The inner ORDER
    // BY gives the rows a fixed order. Indexes that SQLite makes by itself have a NULL sql;
    // without ifnull their line would become NULL and group_concat would skip it.
    auto text = conn.query_optional_text(
        "SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), char(10)) FROM "
        "(SELECT * FROM sqlite_master ORDER BY name)");
    // Two layers are tested: the Result for a failed query and the optional for a NULL answer,
    // which group_concat gives when there are no rows.
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : "";
  }

  // Declared before conn and so destroyed after it: the connection object is gone before the
  // folder object is.
  testing::TempDir dir;
  Connection conn;
};

TEST_F(VersionDbTest, FreshSchemaHasTablesIndexesWalForeignKeysAndTheCurrentVersion) {
  EXPECT_EQ(*conn.query_int64("PRAGMA user_version"), version_schema::kVersionSchemaVersion);
  EXPECT_EQ(*conn.query_optional_text("PRAGMA journal_mode"), "wal");
  // SQLite keeps this setting per connection, while WAL mode stays with the file. Without it a
  // snapshot_id that points nowhere would be accepted.
  EXPECT_EQ(*conn.query_int64("PRAGMA foreign_keys"), 1);
  for (const char* table : {"spec_snapshot", "spec_event", "spec_snapshot_part"}) {
    EXPECT_TRUE(*conn.query_exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table)) << table;
  }
  for (const char* index : {"idx_event_entity", "idx_event_timestamp", "idx_snapshot_timestamp"}) {
    EXPECT_TRUE(*conn.query_exists("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", index)) << index;
  }
}

TEST_F(VersionDbTest, SecondRunKeepsSchemaRowsAndVersion) {
  auto snapshot = create_snapshot(conn, "{}", "manual", nullopt);
  ASSERT_TRUE(snapshot);
  // The event refers to the snapshot, so the second run meets rows in both tables with a live
  // reference between them.
  ASSERT_TRUE(log("task", "t1", "restore", "system", *snapshot));
  std::string before = schema_text();
  // Closing first makes the second run start from what the file holds, on a new connection.
  conn.close();

  auto reopened = Connection::open_read_write(path());
  ASSERT_TRUE(reopened);
  conn = std::move(*reopened);
  ASSERT_TRUE(version_schema::initialize_version_db(conn));
  // Comparing the text of each object also catches a table or index that was rebuilt with a
  // different definition.
  EXPECT_EQ(schema_text(), before);
  EXPECT_EQ(*conn.query_int64("PRAGMA user_version"), version_schema::kVersionSchemaVersion);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM spec_event"), 1);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM spec_snapshot"), 1);
}

TEST_F(VersionDbTest, LogEventStoresAllValuesAndReturnsIncreasingIds) {
  auto snapshot = create_snapshot(conn, "{}", "milestone", nullopt);
  ASSERT_TRUE(snapshot);
  auto first = log_event(conn, "task", "t1", "update", std::string("status"), std::string("todo"),
                         std::string("done"), "agent", std::string("claude-code"), *snapshot);
  ASSERT_TRUE(first) << first.error();
  auto second = log("task", "t1", "delete");
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(*second, *first);

  auto events = get_events(conn, "task", "t1", nullopt);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  // Newest first: the delete written second is at index 0 and the update written first is at index
  // 1.
  const SpecEvent& update = (*events)[1];
  EXPECT_EQ(update.id, *first);
  // The time is set during the write, so only its length can be fixed: 24 characters, with
  // milliseconds and a closing Z.
  EXPECT_EQ(update.timestamp.size(), std::string("2024-01-01T00:00:00.000Z").size()) << update.timestamp;
  EXPECT_EQ(update.entity_type, "task");
  EXPECT_EQ(update.entity_id, "t1");
  EXPECT_EQ(update.event_type, "update");
  EXPECT_EQ(update.field_changed, "status");
  EXPECT_EQ(update.old_value, "todo");
  EXPECT_EQ(update.new_value, "done");
  EXPECT_EQ(update.actor, "agent");
  EXPECT_EQ(update.actor_detail, "claude-code");
  EXPECT_EQ(update.snapshot_id, *snapshot);

  // An absent detail is stored as the empty text, not NULL.
  const SpecEvent& deletion = (*events)[0];
  EXPECT_EQ(deletion.actor_detail, "");
  EXPECT_EQ(deletion.field_changed, nullopt);
  EXPECT_EQ(deletion.snapshot_id, nullopt);
  // The mapped value alone could hide a NULL turned into empty text while reading; typeof asks the
  // stored column itself.
  EXPECT_EQ(*conn.query_optional_text("SELECT typeof(actor_detail) FROM spec_event WHERE id = ?1", *second), "text");
}

TEST_F(VersionDbTest, LogEventAcceptsConstraintEntityType) {
  auto id = log("constraint", "c1");
  ASSERT_TRUE(id) << id.error();
  auto events = get_events(conn, "constraint", "c1", nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, *id);
}

TEST_F(VersionDbTest, LogEventRefusedByTableConstraints) {
  struct Case {
    std::string entity_type, event_type, actor;
    std::optional<int64_t> snapshot_id;
    std::string message;
  };
  // Each case breaks one rule: the entity type, the event type, the actor, and last a snapshot_id
  // of 42 with no such snapshot. The message names only the type, event and actor, so the last
  // case reads like a valid event.
  const Case cases[] = {
      {"workspace", "create", "user", nullopt, "constraint violation logging event: workspace/create/user"},
      {"task", "rename", "user", nullopt, "constraint violation logging event: task/rename/user"},
      {"task", "create", "admin", nullopt, "constraint violation logging event: task/create/admin"},
      {"task", "create", "system", 42, "constraint violation logging event: task/create/system"},
  };
  for (const auto& c : cases) {
    auto id = log(c.entity_type, "e1", c.event_type, c.actor, c.snapshot_id);
    ASSERT_FALSE(id) << c.message;
    EXPECT_EQ(id.error().kind(), ErrorKind::Other) << c.message;
    EXPECT_EQ(id.error().message(), c.message);
  }
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM spec_event"), 0);
}

TEST_F(VersionDbTest, OtherFailuresAreDatabaseErrors) {
  // With the tables gone the statements fail for a reason other than a constraint, which has to
  // surface as Database instead of Other. spec_event goes first because it holds the reference to
  // spec_snapshot.
  ASSERT_TRUE(conn.exec("DROP TABLE spec_event; DROP TABLE spec_snapshot;"));
  auto event = log("task", "t1");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind(), ErrorKind::Database);
  auto snapshot = create_snapshot(conn, "{}", "manual", nullopt);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), ErrorKind::Database);
}

TEST_F(VersionDbTest, GetEventsNewestFirstWithinOneEntityHonouringLimit) {
  std::vector<int64_t> written;
  for (int i = 0; i < 3; ++i) {
    auto id = log("task", "t1");
    ASSERT_TRUE(id);
    // Inserting at the front keeps the list in the order get_events should answer, newest first.
    written.insert(written.begin(), *id);
    // These two rows share only the type or only the id with the entity under test, so a filter on
    // one column alone would let them in.
    ASSERT_TRUE(log("task", "t2"));
    ASSERT_TRUE(log("phase", "t1"));
  }
  struct Case {
    std::optional<int64_t> limit;
    std::vector<int64_t> expected;
  };
  // No limit gives all three ids, 2 gives the two newest and 0 gives none. A negative limit means
  // no limit, as in SQLite's own LIMIT.
  const Case cases[] = {
      {nullopt, written},
      {2, {written[0], written[1]}},
      {0, {}},
      {-1, written},
  };
  for (const auto& c : cases) {
    // The 999 is just a label for the absent limit in a failure message.
    EXPECT_EQ(event_ids(c.limit), c.expected) << (c.limit ? *c.limit : 999);
  }
  EXPECT_TRUE(event_ids(nullopt, "unknown").empty());
}

TEST_F(VersionDbTest, EventsOfTheSameMillisecondComeBackByIdNewestFirst) {
  for (const char* event_type : {"create", "update", "delete"}) {
    // Written by SQL because log_event takes no time from its caller. With equal timestamps only
    // the id can decide, so the last insert must come first.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO spec_event (timestamp, entity_type, entity_id, event_type, actor) "
        "VALUES ('2024-05-01T10:00:00.000Z', 'task', 't1', ?1, 'user')",
        event_type));
  }
  auto events = get_events(conn, "task", "t1", nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event_type, "delete");
  EXPECT_EQ((*events)[1].event_type, "update");
  EXPECT_EQ((*events)[2].event_type, "create");
}

TEST_F(VersionDbTest, ARowThatCannotBeMappedFailsTheWholeRead) {
  ASSERT_TRUE(log("task", "t1"));
  // A blob in a text column. The row logged before it is readable, yet the read must answer an
  // error instead of a list with one event missing.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO spec_event (entity_type, entity_id, event_type, actor, old_value) "
      "VALUES ('task', 't1', 'update', 'user', X'00ff')"));
  auto events = get_events(conn, "task", "t1", nullopt);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind(), ErrorKind::Database);
}

TEST_F(VersionDbTest, SnapshotsRoundTripAndListNewestFirst) {
  const std::string document = R"({"projects":[{"id":"p1"}],"tasks":[]})";
  std::vector<int64_t> ids;
  for (const char* trigger : {"manual", "auto", "milestone"}) {
    std::optional<std::string> label;
    // Only the first snapshot gets a label, so both a present and an absent one are read back.
    if (trigger == std::string_view("manual")) label = "v1";
    auto id = create_snapshot(conn, document, trigger, label);
    ASSERT_TRUE(id) << trigger << ": " << id.error();
    ids.push_back(*id);
  }

  auto first = get_snapshot(conn, ids[0]);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, ids[0]);
  EXPECT_EQ(first->project_state, document);
  EXPECT_EQ(first->trigger, "manual");
  EXPECT_EQ(first->label, "v1");
  EXPECT_FALSE(first->timestamp.empty());

  auto all = list_snapshots(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, ids[2]);
  EXPECT_EQ((*all)[0].trigger, "milestone");
  EXPECT_EQ((*all)[0].label, nullopt);
  // The oldest entry of the list equals the single read as a whole value, so both paths map the
  // same columns.
  EXPECT_EQ((*all)[2], *first);
}

TEST_F(VersionDbTest, SnapshotErrors) {
  auto refused = create_snapshot(conn, "{}", "scheduled", nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_EQ(refused.error().message(), "constraint violation creating snapshot: trigger='scheduled'");

  auto missing = get_snapshot(conn, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  EXPECT_EQ(missing.error().message(), "snapshot not found: 99");

  // No snapshots is a successful, empty answer; it also shows that the refused trigger left no
  // row.
  auto empty = list_snapshots(conn);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(VersionJsonTest, KeysInColumnOrderWithNullsForAbsentValues) {
  // actor_detail is empty text and must stay "", while the absent values become null.
  SpecEvent event{7, "2024-05-01T10:00:00.000Z", "task", "t1", "create", nullopt, nullopt, std::string("x"),
                  "user", "", nullopt};
  EXPECT_EQ(nlohmann::ordered_json(event).dump(),
            R"({"id":7,"timestamp":"2024-05-01T10:00:00.000Z","entity_type":"task","entity_id":"t1",)"
            R"("event_type":"create","field_changed":null,"old_value":null,"new_value":"x","actor":"user",)"
            R"("actor_detail":"","snapshot_id":null})");
  event.snapshot_id = 3;
  EXPECT_EQ(nlohmann::ordered_json(event)["snapshot_id"], 3);

  SpecSnapshot snapshot{2, "2024-05-01T10:00:00.000Z", R"({"tasks":[]})", "auto", nullopt};
  // project_state is text, so the document appears as an escaped string and not as a nested
  // object.
  EXPECT_EQ(nlohmann::ordered_json(snapshot).dump(),
            R"({"id":2,"timestamp":"2024-05-01T10:00:00.000Z","project_state":"{\"tasks\":[]}",)"
            R"("trigger":"auto","label":null})");
}

}  // namespace
}  // namespace quorvane::db::version
