#include "services/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/log_capture.h"

namespace quorvane::session {
namespace {

using namespace std::chrono_literals;

bool is_session_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reference values: SipHash-1-3 with a zero key, from an independent implementation (CPython's
// bytes hash with PYTHONHASHSEED=0).
TEST(SipHasher13Test, MatchesReferenceValues) {
  struct Case {
    std::string input;
    uint64_t expected;
  };
  std::string fifteen, sixty_four;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  for (int i = 0; i < 64; ++i) sixty_four.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {fifteen, 0xf30eb725bb91c9eaULL},
      {sixty_four, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SipHasher13 whole;
    whole.write(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size());
    EXPECT_EQ(whole.finish(), c.expected) << c.input.size();
    // Feeding in pieces, with a finish in between, gives the same value.
    SipHasher13 pieces;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      pieces.write(reinterpret_cast<const unsigned char*>(&c.input[i]), 1);
      (void)pieces.finish();
    }
    EXPECT_EQ(pieces.finish(), c.expected) << c.input.size();
  }
}

TEST(SessionIdTest, IdIsTwoChainedHashesAndTheCounterSeparatesEqualTimes) {
  unsigned __int128 t = (static_cast<unsigned __int128>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  // Reference: a = H(t, 7, 42), b = H(t, 7, 42, a, t ^ (42 * K)) with the same reference hash.
  EXPECT_EQ(make_session_id(t, 7, 42), "ad842172e7ae54f4399bf44c2589ed42");
  EXPECT_NE(make_session_id(t, 7, 42), make_session_id(t, 7, 43));
  EXPECT_NE(make_session_id(t, 7, 42), make_session_id(t, 8, 42));
  EXPECT_TRUE(is_session_id(make_session_id(0, 1, 0)));
}

TEST(SessionIdTest, CreatedIdsAreWellFormedAndUniqueAcrossThreads) {
  SessionManager manager;
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&manager, &ids] {
      for (int i = 0; i < 250; ++i) ids.push_back(manager.create_session_with_workspace("p", std::nullopt));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& ids : per_thread) {
    for (const auto& id : ids) {
      EXPECT_TRUE(is_session_id(id)) << id;
      unique.insert(id);
    }
  }
  EXPECT_EQ(unique.size(), 1000u);
  EXPECT_EQ(manager.list_sessions().size(), 1000u);
}

TEST(SessionStateTest, CreatedAtCutsMillisecondsAndClampsToTheEpoch) {
  using namespace std::chrono;
  auto time = sys_days{2026y / January / 31} + 9h + 5min + 7s + 42999us;
  EXPECT_EQ(format_created_at(time), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(format_created_at(sys_days{1969y / December / 31} + 23h), "1970-01-01T00:00:00.000Z");
}

TEST(SessionStateTest, FreshSessionJsonForm) {
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("proj", std::nullopt);
  auto session = manager.get_session(id);
  ASSERT_TRUE(session);
  std::string expected = R"({"id":")" + id +
                         R"(","project_id":"proj","workspace_id":null,"declared_scope":null,)"
                         R"("injected_node_ids":[],"touched_files":[],"created_at":")" +
                         session->created_at + R"("})";
  EXPECT_EQ(nlohmann::ordered_json(*session).dump(), expected);
  // Shaped like 2026-01-31T09:05:07.042Z.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  ASSERT_EQ(session->created_at.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(session->created_at[i]))) << session->created_at;
    } else {
      EXPECT_EQ(session->created_at[i], shape[i]) << session->created_at;
    }
  }
}

// A steady clock the test moves by hand.
class ManualClockTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  SessionManager manager_{[this] { return now_; }};
};

TEST_F(ManualClockTest, SessionsExpireAnHourAfterCreationWhateverTheyDo) {
  std::string old_id = manager_.create_session_with_workspace("p", "w1");
  now_ += 1800s;
  std::string young_id = manager_.create_session_with_workspace("p", std::nullopt);
  now_ += 1799s;
  ASSERT_TRUE(manager_.declare_intent(old_id, "auth"));  // use does not extend it
  EXPECT_EQ(manager_.list_sessions().size(), 2u);

  now_ += 1s;  // old session is exactly 3600 s old
  EXPECT_FALSE(manager_.get_session(old_id).has_value());
  auto listed = manager_.list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, young_id);
  auto missing = manager_.record_file_touch(old_id, "a.rs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: " + old_id);
  EXPECT_TRUE(manager_.list_sessions_by_workspace("w1").empty());
}

TEST_F(ManualClockTest, ExpiredSessionsArePurgedByAnyLock) {
  manager_.create_session_with_workspace("p", std::nullopt);
  now_ += 3600s;
  auto locked = manager_.lock();
  EXPECT_TRUE(locked.sessions().empty());
}

TEST(SessionManagerTest, MissingSessionIsNothingForReadsAndAnErrorForChanges) {
  SessionManager manager;
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(manager.get_session(id).has_value());
  const std::string expected = "session not found: " + id;
  std::vector<Status> changes = {
      manager.declare_intent(id, "x"),
      manager.record_file_touch(id, "x"),
      manager.mark_nodes_injected(id, {}),
  };
  for (const auto& change : changes) {
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().message(), expected);
    EXPECT_EQ(change.error().hint(), ErrorHint::NotFound);
  }
  auto uninjected = manager.get_uninject_nodes(id, {"a"});
  ASSERT_FALSE(uninjected);
  EXPECT_EQ(uninjected.error().message(), expected);
}

TEST(SessionManagerTest, InjectedNodesAndTouchedFilesAreSets) {
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("p", std::nullopt);
  ASSERT_TRUE(manager.mark_nodes_injected(id, {"b"}));
  EXPECT_EQ(manager.get_uninject_nodes(id, {"a", "b", "a"}).value(), (std::vector<std::string>{"a", "a"}));
  ASSERT_TRUE(manager.mark_nodes_injected(id, {"a", "a"}));
  EXPECT_TRUE(manager.get_uninject_nodes(id, {"a", "b", "a"}).value().empty());

  ASSERT_TRUE(manager.record_file_touch(id, "src/main.rs"));
  ASSERT_TRUE(manager.record_file_touch(id, "src/main.rs"));
  ASSERT_TRUE(manager.record_file_touch(id, "src/lib.rs"));
  auto session = manager.get_session(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->touched_files, (std::set<std::string>{"src/lib.rs", "src/main.rs"}));
  EXPECT_EQ(session->injected_node_ids, (std::set<std::string>{"a", "b"}));
}

TEST(SessionManagerTest, DeclaredScopeIsReplacedAndWorkspaceFilterMatchesExactly) {
  SessionManager manager;
  std::string in_w = manager.create_session_with_workspace("p", "ws");
  manager.create_session_with_workspace("p", "WS");
  manager.create_session_with_workspace("p", std::nullopt);
  ASSERT_TRUE(manager.declare_intent(in_w, "first"));
  ASSERT_TRUE(manager.declare_intent(in_w, ""));
  EXPECT_EQ(manager.get_session(in_w)->declared_scope, "");
  auto matching = manager.list_sessions_by_workspace("ws");
  ASSERT_EQ(matching.size(), 1u);
  EXPECT_EQ(matching[0].id, in_w);
}

TEST(SessionManagerTest, CreationIsLogged) {
  quorvane::testing::LogCapture logs;
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("proj", std::nullopt);
  auto events = logs.find("session created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Info);
  EXPECT_EQ(events[0].field("session_id"), id);
  EXPECT_EQ(events[0].field("project_id"), "proj");
}

}  // namespace
}  // namespace quorvane::session
