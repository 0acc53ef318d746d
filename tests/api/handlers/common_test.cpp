/*
 * Checks the helpers that handlers share: reading the actor and the bearer token from request
 * headers, and logging a field change to the version database. The header cases are tables run
 * through one loop each. The logging cases use in-memory databases with and without the event
 * table, which separates a skipped write from a failed one.
 */
#include "api/handlers/common.h"

#include <gtest/gtest.h>

#include "db/version.h"
#include "db/version_schema.h"

namespace quorvane::api::handlers::common {
namespace {

// No value means that the header is absent, which is a different case from a header with an empty
// value.
Headers with(std::optional<std::pair<std::string, std::string>> header) {
  Headers headers;
  if (header) headers.add(header->first, header->second);
  return headers;
}

// Parsing never fails; whatever cannot be used falls back to the user actor.
TEST(CommonTest, ExtractActor) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> header;
    Actor expected;
  };
  // The value splits at the first colon, so "agent:mcp:tool:x" gives type "agent" and detail
  // "mcp:tool:x". An unknown type becomes "user" but keeps its detail, as "robot:bot" shows. Types
  // are case-sensitive and not trimmed. A non-ASCII or control byte drops the whole value, detail
  // included, though a tab is allowed.
  const Case cases[] = {
      {std::nullopt, {"user", ""}},
      {std::pair{"X-Quorvane-Actor", ""}, {"user", ""}},
      {std::pair{"X-Quorvane-Actor", "agent:caf\xC3\xA9"}, {"user", ""}},  // non-ASCII byte
      {std::pair{"X-Quorvane-Actor", "agent:a\x01"}, {"user", ""}},        // control byte
      {std::pair{"X-Quorvane-Actor", "agent"}, {"agent", ""}},
      {std::pair{"x-quorvane-actor", "agent:claude-code"}, {"agent", "claude-code"}},
      {std::pair{"X-Quorvane-Actor", "agent:mcp:tool:x"}, {"agent", "mcp:tool:x"}},
      {std::pair{"X-Quorvane-Actor", "system:"}, {"system", ""}},
      {std::pair{"X-Quorvane-Actor", "user:\tme"}, {"user", "\tme"}},
      {std::pair{"X-Quorvane-Actor", "Agent:bot"}, {"user", "bot"}},
      {std::pair{"X-Quorvane-Actor", "robot:bot"}, {"user", "bot"}},
      {std::pair{"X-Quorvane-Actor", " agent"}, {"user", ""}},
      {std::pair{"X-Quorvane-Actor", ":x"}, {"user", "x"}},
  };
  for (const auto& c : cases) {
    Actor actor = extract_actor(with(c.header));
    EXPECT_EQ(actor, c.expected) << (c.header ? c.header->second : "<none>");
  }
}

TEST(CommonTest, ExtractBearer) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> header;
    std::optional<std::string> expected;
  };
  // The prefix must be exactly "Bearer" and one space, in that case. All that follows is the
  // token, so a second space belongs to it, and nothing after the prefix gives an empty token
  // rather than none. Callers must tell these two apart.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::pair{"authorization", ""}, std::nullopt},
      {std::pair{"Authorization", "Bearer abc.def"}, "abc.def"},
      {std::pair{"authorization", "Bearer "}, ""},
      {std::pair{"authorization", "Bearer  two"}, " two"},
      {std::pair{"authorization", "bearer abc"}, std::nullopt},
      {std::pair{"authorization", "Bearer"}, std::nullopt},
      {std::pair{"authorization", "Bearerabc"}, std::nullopt},
      {std::pair{"authorization", "Basic abc"}, std::nullopt},
      {std::pair{"authorization", "Bearer ab\xC3\xA9"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_bearer(with(c.header)), c.expected) << (c.header ? c.header->second : "<none>");
  }
}

// A version database without the event table: every append fails.
db::Connection unusable_version_db() { return *db::Connection::open_read_write(":memory:"); }

// Any append to this database would fail, so success proves that equal values return before the
// log is touched.
TEST(CommonTest, UnchangedFieldWritesNothingEvenWhenTheLogIsUnusable) {
  auto conn = unusable_version_db();
  auto logged = log_field_change(conn, "project", "p1", "name", "same", "same", "user", "");
  EXPECT_TRUE(logged.has_value());
}

// With differing values the append is tried, and the database error comes back as an internal
// error with its text behind a fixed prefix.
TEST(CommonTest, FailedAppendAnswersVersionLogFailed) {
  auto conn = unusable_version_db();
  auto logged = log_field_change(conn, "project", "p1", "name", "old", "new", "agent", "claude-code");
  ASSERT_FALSE(logged.has_value());
  EXPECT_EQ(logged.error().kind, errors::ApiErrorKind::Internal);
  EXPECT_TRUE(logged.error().message.starts_with("version log failed: database error: ")) << logged.error().message;
}

TEST(CommonTest, ChangedFieldAppendsOneUpdateEvent) {
  auto conn = *db::Connection::open_read_write(":memory:");
  // Creates the event table that the two tests above do without.
  ASSERT_TRUE(db::version_schema::initialize_version_db(conn));
  ASSERT_TRUE(log_field_change(conn, "project", "p1", "name", "old", "new", "agent", "claude-code"));
  auto events = db::version::get_events(conn, "project", "p1", std::nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const auto& e = events->front();
  EXPECT_EQ(e.event_type, "update");
  EXPECT_EQ(e.field_changed, "name");
  EXPECT_EQ(e.old_value, "old");
  EXPECT_EQ(e.new_value, "new");
  EXPECT_EQ(e.actor, "agent");
  EXPECT_EQ(e.actor_detail, "claude-code");
}

}  // namespace
}  // namespace quorvane::api::handlers::common
