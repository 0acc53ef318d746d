#include "session/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <array>
#include <map>
#include <set>
#include <unordered_set>
#include <thread>

#include <sys/stat.h>

#include "db/session_store.h"
#include "session/session_keeper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::session {
namespace {

using namespace std::chrono_literals;

bool is_session_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SessionIdTest, RandomIdsAreSixteenBytesOfHex) {
  std::set<std::string> seen;
  std::array<int, 16> nibbles{};
  for (int i = 0; i < 256; ++i) {
    auto id = random_session_id();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(is_session_id(*id)) << *id;
    seen.insert(*id);
    for (char c : *id) ++nibbles[c <= '9' ? c - '0' : c - 'a' + 10];
  }
  EXPECT_EQ(seen.size(), 256u);
  // 8192 random nibbles: every value turns up (each is expected 512 times).
  for (int count : nibbles) EXPECT_GT(count, 300);
}

TEST(SessionIdTest, CreatedIdsAreWellFormedAndUniqueAcrossThreads) {
  SessionManager manager;
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&manager, &ids] {
      for (int i = 0; i < 125; ++i) ids.push_back(manager.create_session_with_workspace("p", std::nullopt).value());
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
  EXPECT_EQ(unique.size(), 500u);
  EXPECT_EQ(manager.list_sessions().size(), 500u);
}

TEST(SessionStateTest, CreatedAtCutsMillisecondsAndClampsToTheEpoch) {
  using namespace std::chrono;
  auto time = sys_days{2026y / January / 31} + 9h + 5min + 7s + 42999us;
  EXPECT_EQ(format_created_at(time), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(format_created_at(sys_days{1969y / December / 31} + 23h), "1970-01-01T00:00:00.000Z");
}

TEST(SessionStateTest, FreshSessionJsonForm) {
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("proj", std::nullopt).value();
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

  // A registry on this clock that holds three sessions, filled with three of project "p" a
  // second apart; their ids, oldest first.
  std::vector<std::string> fill(SessionManager& small) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(small.create_session_with_workspace("p", std::nullopt).value());
      now_ += 1s;
    }
    return ids;
  }
  SessionManager::Limits three() const { return {.max_sessions = 3, .max_touched_files = 8}; }
};

TEST_F(ManualClockTest, SessionsExpireAnHourAfterTheirLastUse) {
  std::string old_id = manager_.create_session_with_workspace("p", "w1").value();
  std::string used_id = manager_.create_session_with_workspace("p", std::nullopt).value();
  now_ += 1800s;
  std::string young_id = manager_.create_session_with_workspace("p", std::nullopt).value();
  ASSERT_TRUE(manager_.declare_intent(used_id, "auth"));  // used: its hour starts again
  now_ += 1799s;
  EXPECT_EQ(manager_.list_sessions().size(), 3u);

  now_ += 1s;  // old session is exactly 3600 s idle
  EXPECT_FALSE(manager_.get_session(old_id).has_value());
  auto listed = manager_.list_sessions();
  ASSERT_EQ(listed.size(), 2u);
  auto missing = manager_.record_file_touch(old_id, "a.rs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: " + old_id);
  EXPECT_TRUE(manager_.list_sessions_by_workspace("w1").empty());

  // A session in use outlives the hour its creation began, as long as each use comes within an hour.
  ASSERT_TRUE(manager_.record_file_touch(used_id, "a.rs"));
  for (int hour = 0; hour < 3; ++hour) {
    now_ += 3599s;
    ASSERT_TRUE(manager_.record_file_touch(used_id, "a.rs")) << hour;
  }
  EXPECT_TRUE(manager_.get_session(used_id));
  EXPECT_FALSE(manager_.get_session(young_id));  // idle all that while
  // Reads for the user interface are no use: they do not keep it.
  now_ += 3000s;
  ASSERT_TRUE(manager_.get_session(used_id));
  now_ += 599s + 1s;
  EXPECT_FALSE(manager_.get_session(used_id));
}

// A resumed or compacted conversation keeps its session: its id, its intent and (after a resume)
// what it was given. A compaction forgets what was given, which the summary may have lost; what
// drift findings it was told stay told.
TEST_F(ManualClockTest, AResumedOrCompactedConversationContinuesItsSession) {
  using How = SessionManager::Continuation;
  const std::string id = manager_.create_session_with_workspace("p", "w", "claude-code:c1").value();
  ASSERT_TRUE(manager_.declare_intent(id, "auth", "fix the login"));
  ASSERT_TRUE(manager_.mark_nodes_injected(id, {"rule-a", "rule-b"}));
  const std::vector<std::string> finding = {"finding-1"};
  ASSERT_EQ(manager_.tell_once(id, finding).value().size(), 1u);

  struct Case {
    How how;
    std::vector<std::string> undelivered;
  };
  const Case cases[] = {
      {How::Resume, {"rule-c"}},
      {How::Compact, {"rule-a", "rule-b", "rule-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how == How::Resume ? "resume" : "compact");
    now_ += 3000s;  // each continuation comes within the hour of the last use
    auto continued = manager_.continue_agent_session("p", "claude-code:c1", c.how);
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->id, id);
    EXPECT_EQ(continued->workspace_id, "w");
    EXPECT_EQ(continued->declared_scope, "auth");
    EXPECT_EQ(continued->declared_intent, "fix the login");
    EXPECT_EQ(manager_.get_uninject_nodes(id, {"rule-a", "rule-b", "rule-c"}).value(), c.undelivered);
    EXPECT_TRUE(manager_.tell_once(id, finding).value().empty());
    ASSERT_TRUE(manager_.mark_nodes_injected(id, {"rule-a", "rule-b"}));
    EXPECT_EQ(manager_.list_sessions().size(), 1u);
  }
  // Another project's key, another key, or a session gone: nothing to continue.
  EXPECT_FALSE(manager_.continue_agent_session("q", "claude-code:c1", How::Resume));
  EXPECT_FALSE(manager_.continue_agent_session("p", "claude-code:c2", How::Compact));
  now_ += 3600s;
  EXPECT_FALSE(manager_.continue_agent_session("p", "claude-code:c1", How::Resume));
}

TEST_F(ManualClockTest, ExpiredSessionsArePurgedByAnyLock) {
  ASSERT_TRUE(manager_.create_session_with_workspace("p", std::nullopt));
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
  std::string id = manager.create_session_with_workspace("p", std::nullopt).value();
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
  EXPECT_EQ(session->injected_node_ids, (NodeIdSet{"a", "b"}));
}

TEST(SessionManagerTest, DeclaredScopeIsReplacedAndWorkspaceFilterMatchesExactly) {
  SessionManager manager;
  std::string in_w = manager.create_session_with_workspace("p", "ws").value();
  ASSERT_TRUE(manager.create_session_with_workspace("p", "WS"));
  ASSERT_TRUE(manager.create_session_with_workspace("p", std::nullopt));
  ASSERT_TRUE(manager.declare_intent(in_w, "first"));
  ASSERT_TRUE(manager.declare_intent(in_w, ""));
  EXPECT_EQ(manager.get_session(in_w)->declared_scope, "");
  auto matching = manager.list_sessions_by_workspace("ws");
  ASSERT_EQ(matching.size(), 1u);
  EXPECT_EQ(matching[0].id, in_w);
}

// The page's list is written out from the sessions in place: the same bytes as serializing the
// copies, whatever the texts hold (quotes, escapes, control bytes, other scripts, invalid UTF-8),
// with the delivered nodes sorted, and the workspace filter matching exactly.
TEST(SessionManagerTest, TheListedSessionsAreTheSerializedCopies) {
  SessionManager manager;
  const std::string in_ws = manager.create_session_with_workspace("p", "ws").value();
  const std::string other = manager.create_session_with_workspace("p\"q", "WS").value();
  const std::string bare = manager.create_session_with_workspace("p", std::nullopt).value();
  ASSERT_TRUE(manager.create_session_with_workspace("p", "ws"));
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain words", "src/a.ts"},
      {"a \"quoted\" scope\\", "src/with \"quote\".ts"},
      {"line\nbreak\ttab\x01", "src/ctl\x1f.ts"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "src/\xe6\x97\xa5\xe6\x9c\xac.ts"},
      {"bad \xff\xfe utf-8", "src/bad\xc3.ts"},
  };
  auto expect_the_copies = [&] {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& session : manager.list_sessions()) all.push_back(nlohmann::ordered_json(session));
    const auto replace = nlohmann::ordered_json::error_handler_t::replace;
    EXPECT_EQ(manager.list_sessions_json(), all.dump(-1, ' ', false, replace));
    nlohmann::ordered_json in_workspace = nlohmann::ordered_json::array();
    for (const auto& session : manager.list_sessions_by_workspace("ws")) {
      in_workspace.push_back(nlohmann::ordered_json(session));
    }
    ASSERT_EQ(in_workspace.size(), 2u);
    EXPECT_EQ(manager.list_sessions_json("ws"), in_workspace.dump(-1, ' ', false, replace));
  };
  for (const auto& [scope, file] : texts) {
    SCOPED_TRACE(scope);
    for (const auto& id : {in_ws, other, bare}) {
      ASSERT_TRUE(manager.declare_intent(id, scope));
      ASSERT_TRUE(manager.record_file_touch(id, file));
      ASSERT_TRUE(manager.mark_nodes_injected(id, {"n-" + std::to_string(scope.size()), "a-" + file, "z\x7f"}));
    }
    expect_the_copies();
  }
  // A changed node leaves its sessions without their nodes' arrival order: listed all the same.
  manager.node_changed("p", "a-src/a.ts");
  expect_the_copies();
  // Parsed back: every session, its nodes sorted, the invalid bytes replaced.
  auto parsed = nlohmann::json::parse(manager.list_sessions_json());
  ASSERT_EQ(parsed.size(), 4u);
  for (const auto& session : parsed) {
    const auto nodes = session["injected_node_ids"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    if (session["id"] == in_ws) {
      EXPECT_EQ(session["declared_scope"], "bad \xef\xbf\xbd\xef\xbf\xbd utf-8");
      EXPECT_EQ(nodes.size(), 10u);
    }
  }
  EXPECT_EQ(manager.list_sessions_json("none"), "[]");
}

TEST(SessionManagerTest, CreationIsLogged) {
  quorvane::testing::LogCapture logs;
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("proj", std::nullopt).value();
  auto events = logs.find("session created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Info);
  EXPECT_EQ(events[0].field("session_id"), id);
  EXPECT_EQ(events[0].field("project_id"), "proj");
}

TEST_F(ManualClockTest, AFullRegistryEvictsItsOldestSession) {
  SessionManager small([this] { return now_; }, three());
  const std::vector<std::string> ids = fill(small);
  quorvane::testing::LogCapture logs;
  std::string newest = small.create_session_with_workspace("p", std::nullopt).value();
  EXPECT_FALSE(small.get_session(ids[0]));
  for (const auto& kept : {ids[1], ids[2], newest}) EXPECT_TRUE(small.get_session(kept)) << kept;
  EXPECT_EQ(small.list_sessions().size(), 3u);
  auto evicted = logs.find("oldest session evicted");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].field("session_id"), ids[0]);
}

TEST_F(ManualClockTest, TheHooksReadsOfASessionCountAsItsUseAndSeeItsExpiry) {
  SessionManager small([this] { return now_; }, three());
  const std::vector<std::string> ids = fill(small);
  // The oldest session is read as a tool call reads it: the next one in line is evicted instead.
  ASSERT_TRUE(small.get_session_summary(ids[0]));
  now_ += 1s;
  ASSERT_TRUE(small.get_uninject_nodes(ids[2], {"a"}));
  const std::string fourth = small.create_session_with_workspace("p", std::nullopt).value();
  EXPECT_FALSE(small.get_session(ids[1]));
  for (const auto& kept : {ids[0], ids[2], fourth}) EXPECT_TRUE(small.get_session(kept)) << kept;

  // An expired session is gone for those reads too.
  now_ += 3600s - 1s;  // ids[0] was last used (read) an hour ago
  EXPECT_FALSE(small.get_session_summary(ids[0]));
  auto missing = small.get_uninject_nodes(ids[0], {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: " + ids[0]);
  EXPECT_TRUE(small.get_session_summary(ids[2]));
  EXPECT_EQ(small.list_sessions().size(), 2u);
}

TEST(SessionManagerTest, TouchedFilesKeepTheNewestUpToTheCap) {
  SessionManager manager(&std::chrono::steady_clock::now, {.max_sessions = 4, .max_touched_files = 3});
  std::string id = manager.create_session_with_workspace("p", std::nullopt).value();
  for (const char* path : {"a", "b", "c", "b", "d", "e"}) ASSERT_TRUE(manager.record_file_touch(id, path));
  // "b" again is no new entry; "d" and "e" push out the two oldest, "a" and "b".
  EXPECT_EQ(manager.get_session(id)->touched_files, (std::set<std::string>{"c", "d", "e"}));
  EXPECT_EQ(manager.limits().max_touched_files, 3u);
  EXPECT_EQ(SessionManager().limits().max_sessions, 512u);
}

TEST_F(ManualClockTest, AnAgentKeyNamesOneSessionPerProject) {
  auto first = manager_.session_for_agent_key("p", "agent-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->started);
  EXPECT_TRUE(is_session_id(first->id)) << first->id;
  auto again = manager_.session_for_agent_key("p", "agent-1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->started);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(manager_.find_agent_session("p", "agent-1"), first->id);
  // The same key in another project, or another key, is another session.
  auto elsewhere = manager_.session_for_agent_key("q", "agent-1").value();
  EXPECT_TRUE(elsewhere.started);
  EXPECT_NE(elsewhere.id, first->id);
  EXPECT_FALSE(manager_.find_agent_session("p", "agent-2"));

  // The key is kept out of the session's JSON form.
  auto session = manager_.get_session(first->id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->agent_session_id, "agent-1");
  EXPECT_FALSE(nlohmann::ordered_json(*session).contains("agent_session_id"));

  // A session start with the key replaces the session it named.
  std::string restarted = manager_.create_session_with_workspace("p", "w", "agent-1").value();
  EXPECT_FALSE(manager_.get_session(first->id));
  EXPECT_EQ(manager_.find_agent_session("p", "agent-1"), restarted);

  // Once expired, the key finds nothing and starts a new session.
  now_ += 3600s;
  EXPECT_FALSE(manager_.find_agent_session("p", "agent-1"));
  auto after_expiry = manager_.session_for_agent_key("p", "agent-1").value();
  EXPECT_TRUE(after_expiry.started);
  EXPECT_EQ(manager_.list_sessions().size(), 1u);
}

TEST_F(ManualClockTest, AKeyWhoseSessionNoLongerHoldsItFindsNothing) {
  // Changed through the registry's lock, a session may go or stop holding its key: the key then
  // names nothing, and the next start with it makes a new session.
  struct Case {
    const char* name;
    std::function<void(SessionManager::Map&, const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](SessionManager::Map& sessions, const std::string& id) { sessions.erase(id); }},
      {"key changed", [](SessionManager::Map& sessions, const std::string& id) { sessions.at(id).agent_session_id = "other"; }},
      {"key dropped", [](SessionManager::Map& sessions, const std::string& id) { sessions.at(id).agent_session_id.reset(); }},
      {"project changed", [](SessionManager::Map& sessions, const std::string& id) { sessions.at(id).project_id = "q"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManager manager([this] { return now_; });
    std::string id = manager.create_session_with_workspace("p", std::nullopt, "k").value();
    ASSERT_EQ(manager.find_agent_session("p", "k"), id);
    c.change(manager.lock().sessions(), id);
    EXPECT_FALSE(manager.find_agent_session("p", "k"));
    EXPECT_FALSE(manager.find_agent_session("p", "k"));  // the stale key was dropped, not kept
    auto started = manager.session_for_agent_key("p", "k").value();
    EXPECT_TRUE(started.started);
    EXPECT_NE(started.id, id);
    EXPECT_EQ(manager.find_agent_session("p", "k"), started.id);
  }
}

TEST(SessionManagerTest, RacingStartsForOneKeyGetOneSession) {
  SessionManager manager;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&manager, &id] { id = manager.session_for_agent_key("p", "k").value().id; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(manager.list_sessions().size(), 1u);
}

// Hooks change their sessions side by side: several threads mark nodes and touch files in one
// shared session and in sessions of their own, while others read and copy the registry. Every
// change must land, whichever session it went to.
TEST(SessionManagerTest, HooksChangingSessionsAtOnceLoseNothing) {
  SessionManager manager;
  const std::string shared = manager.create_session_with_workspace("p", std::nullopt).value();
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::vector<std::string> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(manager.create_session_with_workspace("p", std::nullopt).value());
  std::atomic<bool> done{false};
  std::thread copier([&] {
    while (!done) {
      for (const auto& session : manager.list_sessions()) ASSERT_LE(session.injected_node_ids.size(), 2u * kRounds * kThreads);
    }
  });
  std::vector<std::thread> hooks;
  for (int t = 0; t < kThreads; ++t) {
    hooks.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string node = fmt::format("node-{}-{}", t, i);
        ASSERT_EQ(manager.get_uninject_nodes(shared, {node}).value().size(), 1u);
        ASSERT_TRUE(manager.mark_nodes_injected(shared, {node}).has_value());
        ASSERT_TRUE(manager.mark_nodes_injected(own[t], {node, "common"}).has_value());
        ASSERT_TRUE(manager.record_file_touch(shared, fmt::format("f{}-{}", t, i % 50)).has_value());
      }
    });
  }
  for (auto& hook : hooks) hook.join();
  done = true;
  copier.join();

  const SessionState all = manager.get_session(shared).value();
  EXPECT_EQ(all.injected_node_ids.size(), std::size_t{kThreads * kRounds});
  EXPECT_EQ(all.touched_files.size(), std::size_t{kThreads * 50});
  EXPECT_EQ(all.touched_order.size(), all.touched_files.size());
  for (int t = 0; t < kThreads; ++t) {
    const SessionState mine = manager.get_session(own[t]).value();
    EXPECT_EQ(mine.injected_node_ids.size(), std::size_t{kRounds + 1});
    EXPECT_EQ(manager.get_uninject_nodes(own[t], {fmt::format("node-{}-0", t), "common", "other"}).value(),
              std::vector<std::string>{"other"});
  }
}

TEST_F(ManualClockTest, AFullRegistryEvictsFromTheGroupHoldingTheMostSessions) {
  SessionManager small([this] { return now_; }, {.max_sessions = 4});
  const std::string agent = small.create_session_with_workspace("work", std::nullopt).value();
  const std::string other = small.session_for_agent_key("other", "k").value().id;
  now_ += 1s;
  // A client opening sessions in a loop for one project evicts only its own.
  std::vector<std::string> loop;
  for (int i = 0; i < 20; ++i) {
    loop.push_back(small.create_session_with_workspace("loop", std::nullopt).value());
    now_ += 1s;
  }
  EXPECT_TRUE(small.get_session(agent));
  EXPECT_TRUE(small.get_session(other));
  EXPECT_EQ(small.find_agent_session("other", "k"), other);
  EXPECT_EQ(small.list_sessions().size(), 4u);
  for (std::size_t i = 0; i + 2 < loop.size(); ++i) EXPECT_FALSE(small.get_session(loop[i])) << i;

  // Sessions agents' keys name are a group of their own: a loop of plain starts for the same
  // project leaves an idle agent session alone.
  SessionManager same_project([this] { return now_; }, {.max_sessions = 3});
  const std::string keyed = same_project.session_for_agent_key("work", "claude-code:1").value().id;
  now_ += 1s;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(same_project.create_session_with_workspace("work", std::nullopt));
    now_ += 1s;
  }
  EXPECT_EQ(same_project.find_agent_session("work", "claude-code:1"), keyed);
  EXPECT_EQ(same_project.list_sessions().size(), 3u);

  // Within the biggest group the least recently used goes, not the oldest.
  SessionManager one_project([this] { return now_; }, {.max_sessions = 3});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(one_project.create_session_with_workspace("p", std::nullopt).value());
    now_ += 1s;
  }
  ASSERT_TRUE(one_project.get_session_summary(ids[0]));  // a tool hook of the oldest session
  now_ += 1s;
  ASSERT_TRUE(one_project.create_session_with_workspace("p", std::nullopt));
  EXPECT_TRUE(one_project.get_session(ids[0]));
  EXPECT_FALSE(one_project.get_session(ids[1]));
  EXPECT_TRUE(one_project.get_session(ids[2]));
}

// Which session a full registry lets go after sessions were started, used again, continued,
// taken over by their agent's key, replaced by one, ended through the locked map or by expiry:
// the least recently used of the group holding the most sessions, and on a tie in last use (a
// clock that did not move) the first of them in the registry's order, as the listing gives it.
TEST_F(ManualClockTest, AFullRegistryChoosesTheSessionToEvictByItsRule) {
  enum class Do { Start, StartKeyed, StartForAgent, TakeOver, Use, Resume, Drop, Wait };
  struct Step {
    Do what;
    std::string label;
    std::string project = "p";
    std::string key = {};
    int seconds = 1;  // the clock moves this much after the step
  };
  struct Case {
    std::string name;
    std::size_t max_sessions;
    std::vector<Step> steps;  // the last one is a start that finds the registry full
    std::vector<std::string> evicted_first_listed_of;
  };
  const std::vector<Case> cases = {
      {"least recently used", 3,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c"}, {Do::Start, "d"}}, {"a"}},
      {"a session used again goes later", 3,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c"}, {Do::Use, "a"}, {Do::Start, "d"}}, {"b"}},
      {"every session used again, newest first", 3,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c"}, {Do::Use, "c"}, {Do::Use, "b"}, {Do::Use, "a"},
        {Do::Start, "d"}},
       {"c"}},
      {"used again twice", 4,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c"}, {Do::Start, "d"}, {Do::Use, "a"}, {Do::Use, "b"},
        {Do::Use, "a"}, {Do::Start, "e"}},
       {"c"}},
      {"started at one instant", 3,
       {{Do::Start, "a", "p", "", 0}, {Do::Start, "b", "p", "", 0}, {Do::Start, "c", "p", "", 0},
        {Do::Start, "d", "p", "", 0}},
       {"a", "b", "c"}},
      {"used again at one instant", 3,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c", "p", "", 0}, {Do::Use, "a", "p", "", 0},
        {Do::Use, "b"}, {Do::Start, "d"}},
       {"a", "b", "c"}},
      {"a tie left by a later use", 3,
       {{Do::Start, "a", "p", "", 0}, {Do::Start, "b", "p", "", 0}, {Do::Start, "c"}, {Do::Use, "a"},
        {Do::Start, "d"}},
       {"b", "c"}},
      {"the biggest group, not the oldest session", 3,
       {{Do::StartKeyed, "x", "p", "claude-code:1"}, {Do::Start, "a"}, {Do::Start, "b"},
        {Do::StartKeyed, "y", "p", "claude-code:2"}},
       {"a"}},
      {"groups of one size: the least recently used of both", 4,
       {{Do::Start, "a", "p"}, {Do::Start, "c", "q"}, {Do::Start, "b", "p"}, {Do::Start, "d", "q"},
        {Do::Use, "a"}, {Do::Start, "e", "r"}},
       {"c"}},
      {"ended through the locked map", 3,
       {{Do::Start, "a"}, {Do::Start, "b"}, {Do::Start, "c"}, {Do::Drop, "a"}, {Do::Start, "d"}, {Do::Start, "e"}},
       {"b"}},
      {"ended by expiry", 3,
       {{Do::Start, "a"}, {Do::Wait, "", "p", "", 1799}, {Do::Start, "b"}, {Do::Start, "c"},
        {Do::Wait, "", "p", "", 1800}, {Do::Start, "d"}, {Do::Start, "e"}},
       {"b"}},
      {"replaced by a start with its key", 3,
       {{Do::StartKeyed, "a", "p", "codex:1"}, {Do::StartKeyed, "b", "p", "codex:2"},
        {Do::StartKeyed, "c", "p", "codex:1"}, {Do::StartKeyed, "d", "p", "codex:3"},
        {Do::StartKeyed, "e", "p", "codex:4"}},
       {"b"}},
      {"continued by its key", 3,
       {{Do::StartKeyed, "a", "p", "codex:1"}, {Do::StartKeyed, "b", "p", "codex:2"},
        {Do::StartKeyed, "c", "p", "codex:3"}, {Do::Resume, "a", "p", "codex:1"},
        {Do::StartKeyed, "d", "p", "codex:4"}},
       {"b"}},
      {"taken over by its agent's key: it joins the keyed group", 3,
       {{Do::StartForAgent, "a", "p", "claude-code"}, {Do::StartKeyed, "b", "p", "codex:1"},
        {Do::TakeOver, "a", "p", "claude-code:9"}, {Do::Start, "c"}, {Do::Start, "d"}},
       {"b"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    SessionManager small([this] { return now_; }, {.max_sessions = test.max_sessions});
    std::map<std::string, std::string> ids;  // label -> session id
    std::vector<std::string> listed;         // the registry's order before the last start
    for (std::size_t i = 0; i < test.steps.size(); ++i) {
      const Step& step = test.steps[i];
      if (i + 1 == test.steps.size()) {
        for (const auto& held : small.list_sessions()) listed.push_back(held.id);
        ASSERT_EQ(listed.size(), test.max_sessions);
      }
      switch (step.what) {
        case Do::Start:
          ids[step.label] = small.create_session_with_workspace(step.project, std::nullopt).value();
          break;
        case Do::StartKeyed:
          ids[step.label] = small.create_session_with_workspace(step.project, std::nullopt, step.key).value();
          break;
        case Do::StartForAgent:
          ids[step.label] = small.create_agent_session(step.project, step.key).value();
          break;
        case Do::TakeOver: {
          auto taken = small.session_for_agent_key(step.project, step.key).value();
          ASSERT_FALSE(taken.started);
          ASSERT_EQ(taken.id, ids.at(step.label));
          break;
        }
        case Do::Use:
          ASSERT_TRUE(small.get_session_summary(ids.at(step.label)));
          break;
        case Do::Resume:
          ASSERT_TRUE(small.continue_agent_session(step.project, step.key, SessionManager::Continuation::Resume));
          break;
        case Do::Drop: {
          auto locked = small.lock();
          ASSERT_EQ(locked.sessions().erase(ids.at(step.label)), 1u);
          break;
        }
        case Do::Wait:
          break;
      }
      now_ += std::chrono::seconds(step.seconds);
    }
    std::vector<std::string> gone;
    for (const auto& id : listed) {
      if (!small.get_session(id)) gone.push_back(id);
    }
    ASSERT_EQ(gone.size(), 1u);
    std::string expected;
    for (const auto& id : listed) {
      for (const auto& label : test.evicted_first_listed_of) {
        if (expected.empty() && ids.at(label) == id) expected = id;
      }
    }
    EXPECT_EQ(gone.front(), expected);
    EXPECT_EQ(small.list_sessions().size(), test.max_sessions);
  }
}

TEST(SessionManagerTest, TouchedFilesKeepTheNewestWithinTheByteCap) {
  SessionManager manager(&std::chrono::steady_clock::now, {.max_touched_files = 100, .max_touched_bytes = 10});
  std::string id = manager.create_session_with_workspace("p", std::nullopt).value();
  for (const char* path : {"aaaa", "bbbb", "cc", "dddd"}) ASSERT_TRUE(manager.record_file_touch(id, path));
  // 4 + 4 + 2 + 4 bytes: "aaaa" goes to stay within 10.
  EXPECT_EQ(manager.get_session(id)->touched_files, (std::set<std::string>{"bbbb", "cc", "dddd"}));
  // A path longer than the cap on its own is kept alone.
  ASSERT_TRUE(manager.record_file_touch(id, std::string(12, 'x')));
  EXPECT_EQ(manager.get_session(id)->touched_files, (std::set<std::string>{std::string(12, 'x')}));
}

TEST(SessionManagerTest, ADeclaredScopeOverTheCapIsRefusedAndTheEarlierKept) {
  SessionManager manager;
  std::string id = manager.create_session_with_workspace("p", std::nullopt).value();
  ASSERT_TRUE(manager.declare_intent(id, std::string(kMaxDeclaredScopeBytes, 'a')));
  auto refused = manager.declare_intent(id, std::string(kMaxDeclaredScopeBytes + 1, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().hint(), ErrorHint::Invalid);
  EXPECT_EQ(refused.error().message(), "declared scope exceeds maximum size of 4096 bytes");
  EXPECT_EQ(manager.get_session(id)->declared_scope, std::string(kMaxDeclaredScopeBytes, 'a'));
}

TEST_F(ManualClockTest, NewestSessionOfAProject) {
  EXPECT_FALSE(manager_.newest_session_of_project("p"));
  std::string older = manager_.create_session_with_workspace("p", std::nullopt).value();
  now_ += 1s;
  std::string newer = manager_.create_session_with_workspace("p", "w").value();
  now_ += 1s;
  ASSERT_TRUE(manager_.create_session_with_workspace("q", std::nullopt));
  ASSERT_TRUE(manager_.get_session_summary(older));  // use does not make it newer
  auto newest = manager_.newest_session_of_project("p");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, newer);
  EXPECT_EQ(newest->workspace_id, "w");
}


// An MCP declaration binds to the calling agent's newest session; a session started for an agent
// by MCP is taken over by that agent's hooks, never by another agent's.
TEST_F(ManualClockTest, AnAgentsNewestSessionIsItsOwn) {
  EXPECT_FALSE(manager_.newest_session_of_agent("p", "claude-code"));
  const std::string claude = manager_.session_for_agent_key("p", "claude-code:c1").value().id;
  now_ += 1s;
  const std::string codex = manager_.session_for_agent_key("p", "codex:x1").value().id;
  now_ += 1s;
  ASSERT_TRUE(manager_.session_for_agent_key("q", "claude-code:c2"));  // another project
  ASSERT_TRUE(manager_.create_session_with_workspace("p", std::nullopt));  // no agent
  EXPECT_EQ(manager_.newest_session_of_agent("p", "claude-code")->id, claude);
  EXPECT_EQ(manager_.newest_session_of_agent("p", "codex")->id, codex);
  EXPECT_FALSE(manager_.newest_session_of_agent("p", "cursor"));

  // Started by MCP for Cursor; Codex's next key does not take it, Cursor's does.
  const std::string started = manager_.create_agent_session("p", "cursor").value();
  EXPECT_EQ(manager_.newest_session_of_agent("p", "cursor")->id, started);
  auto codex_again = manager_.session_for_agent_key("p", "codex:x2").value();
  EXPECT_NE(codex_again.id, started);
  EXPECT_TRUE(codex_again.started);
  auto taken = manager_.session_for_agent_key("p", "cursor:k1").value();
  EXPECT_EQ(taken.id, started);
  EXPECT_FALSE(taken.started);
  EXPECT_EQ(manager_.find_agent_session("p", "cursor:k1"), started);
  // Taken once: the next key of that agent starts its own.
  EXPECT_NE(manager_.session_for_agent_key("p", "cursor:k2").value().id, started);
}

TEST_F(ManualClockTest, EachFindingIsToldOncePerSession) {
  const std::string first = manager_.create_session_with_workspace("p", std::nullopt).value();
  const std::string second = manager_.create_session_with_workspace("p", std::nullopt).value();
  const std::vector<std::string> keys = {"a", "b", "a"};
  EXPECT_EQ(manager_.tell_once(first, keys).value(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(manager_.tell_once(first, keys).value().empty());
  const std::vector<std::string> more = {"b", "c"};
  EXPECT_EQ(manager_.tell_once(first, more).value(), (std::vector<std::size_t>{1}));
  // Another session has been told nothing.
  EXPECT_EQ(manager_.tell_once(second, more).value(), (std::vector<std::size_t>{0, 1}));
  auto missing = manager_.tell_once("nope", keys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: nope");

  // Bounded: the oldest keys are forgotten first.
  SessionManager small([this] { return now_; }, {.max_told_findings = 2});
  const std::string id = small.create_session_with_workspace("p", std::nullopt).value();
  const std::vector<std::string> three_keys = {"x", "y", "z"};
  ASSERT_EQ(small.tell_once(id, three_keys).value().size(), 3u);
  const std::vector<std::string> x = {"x"}, z = {"z"};
  EXPECT_EQ(small.tell_once(id, z).value().size(), 0u);
  EXPECT_EQ(small.tell_once(id, x).value().size(), 1u);
}

// What no longer holds is forgotten, so it is told again when it comes back: only the keys under
// the prefix that are not kept go.
TEST_F(ManualClockTest, ForgottenKeysAreToldAgain) {
  const std::string id = manager_.create_session_with_workspace("p", std::nullopt).value();
  const std::vector<std::string> keys = {"f|a.ts|r1", "f|a.ts|r2", "f|b.ts|r1", "drift|a.ts"};
  ASSERT_EQ(manager_.tell_once(id, keys).value().size(), 4u);
  const std::vector<std::string> keep = {"f|a.ts|r2"};
  ASSERT_TRUE(manager_.forget_told(id, "f|a.ts|", keep));
  EXPECT_EQ(manager_.tell_once(id, keys).value(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(manager_.forget_told("nope", "f|", keep).error().message(), "session not found: nope");

  // Keys beside the prefix in any order of the texts stay; the prefix itself, and what comes
  // after it, goes.
  const std::vector<std::string> near = {"f|a.ts", "f|a.tsx|r1", "f|a.ts|", "f|a.ts|~", "f|a.ts}", "f|a.tr|r1"};
  ASSERT_EQ(manager_.tell_once(id, near).value().size(), near.size());
  ASSERT_TRUE(manager_.forget_told(id, "f|a.ts|", {}));
  EXPECT_EQ(manager_.tell_once(id, near).value(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(manager_.tell_once(id, keys).value(), (std::vector<std::size_t>{0, 1}));

  // The oldest is still forgotten first once the bound is reached after keys were forgotten.
  SessionManager small([this] { return now_; }, {.max_told_findings = 3});
  const std::string bounded = small.create_session_with_workspace("p", std::nullopt).value();
  const std::vector<std::string> first = {"f|a|1", "f|b|1", "f|a|2"}, next = {"f|c|1", "f|d|1"}, last = {"f|e|1"};
  ASSERT_EQ(small.tell_once(bounded, first).value().size(), 3u);
  ASSERT_TRUE(small.forget_told(bounded, "f|a|", {}));
  ASSERT_EQ(small.tell_once(bounded, next).value().size(), 2u);
  ASSERT_EQ(small.tell_once(bounded, last).value().size(), 1u);
  const std::vector<std::string> all = {"f|b|1", "f|c|1", "f|d|1", "f|e|1"};
  EXPECT_EQ(small.tell_once(bounded, all).value(), (std::vector<std::size_t>{0}));
}

// The nodes delivered to a session are bounded: once full, each new node forgets the oldest, and
// only a forgotten node is answered undelivered again. A session put back from a copy (which
// carries no arrival order) stays within the bound too.
TEST_F(ManualClockTest, DeliveredNodesAreBoundedOldestForgottenFirst) {
  SessionManager small([this] { return now_; }, {.max_injected_nodes = 3});
  const std::string id = small.create_session_with_workspace("p", std::nullopt).value();
  ASSERT_TRUE(small.mark_nodes_injected(id, {"a", "b", "c", "b"}).has_value());
  EXPECT_EQ(small.get_uninject_nodes(id, {"a", "b", "c", "d"}).value(), std::vector<std::string>{"d"});
  // Marking what the session holds changes nothing; a new node forgets the oldest.
  ASSERT_TRUE(small.mark_nodes_injected(id, {"c", "d"}).has_value());
  EXPECT_EQ(small.get_uninject_nodes(id, {"a", "b", "c", "d"}).value(), std::vector<std::string>{"a"});
  EXPECT_EQ(small.get_session(id)->injected_node_ids, (NodeIdSet{"b", "c", "d"}));

  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(small.mark_nodes_injected(id, {fmt::format("n{}", i)}).has_value());
    ASSERT_LE(small.get_session(id)->injected_node_ids.size(), 3u);
  }
  EXPECT_EQ(small.get_uninject_nodes(id, {"n97", "n98", "n99", "n96"}).value(), std::vector<std::string>{"n96"});

  // A copy written back through the locked map: its members are forgotten in some order, never
  // beyond the bound, and the newest stays.
  SessionState copy = small.get_session(id).value();
  copy.injected_node_ids.insert({"x1", "x2"});
  small.lock().sessions().insert_or_assign(id, copy);
  ASSERT_TRUE(small.mark_nodes_injected(id, {"new"}).has_value());
  const NodeIdSet held = small.get_session(id)->injected_node_ids;
  EXPECT_EQ(held.size(), 3u);
  EXPECT_TRUE(held.contains("new"));
}

// What a session was told, touched and declared survives a restart: written out by one registry
// and put back into another (a new process, its own steady clock), the session answers as before.
TEST_F(ManualClockTest, ASessionWrittenOutComesBackAsItWas) {
  const std::string id = manager_.create_session_with_workspace("p", "w", "claude-code:c1").value();
  ASSERT_TRUE(manager_.declare_intent(id, "auth", "fix the login"));
  ASSERT_TRUE(manager_.mark_nodes_injected(id, {"rule-a", "rule-b"}));
  ASSERT_TRUE(manager_.record_file_touch(id, "src/a.ts"));
  const std::vector<std::string> findings = {"finding-1", "finding-2"};
  ASSERT_EQ(manager_.tell_once(id, findings).value().size(), 2u);
  const std::string idle = manager_.create_session_with_workspace("p", std::nullopt).value();
  now_ += 3599s;  // `idle` is at its last second, `id` is used now
  ASSERT_TRUE(manager_.get_session_summary(id));
  auto written = manager_.export_sessions();
  ASSERT_EQ(written.size(), 2u);

  std::chrono::steady_clock::time_point later{std::chrono::hours(5)};
  SessionManager restarted([&] { return later; });
  std::vector<std::string> records;
  for (const auto& [written_id, body] : written) records.push_back(body);
  records.push_back("not json");
  records.push_back(R"({"id":"../etc","project_id":"p"})");
  // The time the application was down counts as idle: `idle` went past its hour meanwhile, or is
  // at the edge of it; either way it is not back for long. `id` is.
  EXPECT_GE(restarted.restore_sessions(records), 1u);
  auto back = restarted.get_session(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->project_id, "p");
  EXPECT_EQ(back->workspace_id, "w");
  EXPECT_EQ(back->declared_scope, "auth");
  EXPECT_EQ(back->declared_intent, "fix the login");
  EXPECT_EQ(back->agent, "claude-code");
  EXPECT_EQ(back->touched_files, (std::set<std::string>{"src/a.ts"}));
  EXPECT_EQ(restarted.find_agent_session("p", "claude-code:c1"), id);
  EXPECT_EQ(restarted.get_uninject_nodes(id, {"rule-a", "rule-b", "rule-c"}).value(), std::vector<std::string>{"rule-c"});
  EXPECT_TRUE(restarted.tell_once(id, findings).value().empty());
  // Restored twice (a second start reading the same rows), a live id is not duplicated.
  EXPECT_EQ(restarted.restore_sessions(records), 0u);
  // Its hour runs from its last use before the restart.
  later += 3599s;
  EXPECT_TRUE(restarted.get_session(id));
  later += 1s;
  EXPECT_FALSE(restarted.get_session(id));
}

// A node changed in a project is forgotten by that project's sessions that were given it (it is
// given again, with its new text); a withdrawn one leaves them a notice, taken once, in order.
TEST(SessionManagerTest, AChangedNodeIsGivenAgainAndAWithdrawnOneLeavesANotice) {
  SessionManager manager;
  const std::string given = manager.create_session_with_workspace("p", std::nullopt).value();
  const std::string not_given = manager.create_session_with_workspace("p", std::nullopt).value();
  const std::string elsewhere = manager.create_session_with_workspace("q", std::nullopt).value();
  ASSERT_TRUE(manager.mark_nodes_injected(given, {"n1", "n2", "n3"}));
  ASSERT_TRUE(manager.mark_nodes_injected(elsewhere, {"n1"}));

  manager.node_changed("p", "n1");
  EXPECT_EQ(manager.get_uninject_nodes(given, {"n1", "n2"}).value(), std::vector<std::string>{"n1"});
  EXPECT_TRUE(manager.get_uninject_nodes(elsewhere, {"n1"}).value().empty());
  EXPECT_TRUE(manager.peek_withdrawn(given).empty());

  manager.node_changed("p", "n2", "Rule two");
  manager.node_changed("p", "n3", "Rule three");
  manager.node_changed("p", "n9", "Never given");
  using Notices = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(manager.peek_withdrawn(given), (Notices{{"n2", "Rule two"}, {"n3", "Rule three"}}));
  EXPECT_TRUE(manager.peek_withdrawn(not_given).empty());
  EXPECT_EQ(manager.take_withdrawn(given, 1), (Notices{{"n2", "Rule two"}}));
  EXPECT_EQ(manager.take_withdrawn(given, 5), (Notices{{"n3", "Rule three"}}));
  EXPECT_TRUE(manager.take_withdrawn(given, 5).empty());
  EXPECT_TRUE(manager.take_withdrawn("missing", 5).empty());
  // Marking after a change works out the forgotten order again.
  ASSERT_TRUE(manager.mark_nodes_injected(given, {"n4"}));
  EXPECT_TRUE(manager.get_uninject_nodes(given, {"n4"}).value().empty());
}

// The keeper writes the registry to its store when it changed, and a keeper of the next run puts
// it back: the store file is the user's alone.
TEST(SessionKeeperTest, TheRegistryIsKeptInItsStoreAndPutBackAtTheNextStart) {
  testing::TempDir dir;
  const auto path = dir / "sessions.db";
  std::string id;
  {
    SessionManager sessions;
    auto store = db::session_store::open_store(path);
    ASSERT_TRUE(store) << store.error();
    SessionKeeper keeper(std::shared_ptr<SessionManager>(std::shared_ptr<void>(), &sessions), std::move(*store));
    ASSERT_EQ(keeper.restore().value(), 0u);
    id = sessions.create_session_with_workspace("p", std::nullopt, "codex:t1").value();
    ASSERT_TRUE(sessions.mark_nodes_injected(id, {"rule-a"}));
    ASSERT_TRUE(keeper.write());
    // Nothing changed since: the store keeps what it has; a change after is written at stop.
    ASSERT_TRUE(sessions.declare_intent(id, "billing"));
    keeper.stop();
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  SessionManager next;
  auto store = db::session_store::open_store(path);
  ASSERT_TRUE(store) << store.error();
  SessionKeeper keeper(std::shared_ptr<SessionManager>(std::shared_ptr<void>(), &next), std::move(*store));
  ASSERT_EQ(keeper.restore().value(), 1u);
  EXPECT_EQ(next.find_agent_session("p", "codex:t1"), id);
  EXPECT_EQ(next.get_session(id)->declared_scope, "billing");
  EXPECT_TRUE(next.get_uninject_nodes(id, {"rule-a"}).value().empty());
  // A session let go is let go from the store too.
  next.lock().sessions().erase(id);
  ASSERT_TRUE(keeper.write());
  auto reopened = db::session_store::open_store(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(db::session_store::load_all(*reopened).value().empty());
}

// The rows of the store, by id.
std::map<std::string, std::string> stored_rows(const std::filesystem::path& path) {
  auto store = db::session_store::open_store(path);
  EXPECT_TRUE(store) << store.error();
  std::map<std::string, std::string> rows;
  if (!store) return rows;
  auto loaded = db::session_store::load_all(*store);
  EXPECT_TRUE(loaded) << loaded.error();
  if (loaded) {
    for (auto& row : *loaded) rows.emplace(row.id, row.body);
  }
  return rows;
}

void plant_row(const std::filesystem::path& path, const std::string& id, const std::string& body) {
  auto store = db::session_store::open_store(path);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->execute("INSERT OR REPLACE INTO agent_session (id, body) VALUES (?1, ?2)", id, body));
}

// The sessions as the page lists them, by id: what a restart must give back.
std::map<std::string, nlohmann::json> listed_by_id(SessionManager& sessions) {
  std::map<std::string, nlohmann::json> out;
  for (auto& session : nlohmann::json::parse(sessions.list_sessions_json())) out.emplace(session["id"], session);
  return out;
}

// After its first write the keeper writes only the sessions that changed since (a row planted in
// place of an unchanged session's stays as planted), removes the rows of sessions let go, and
// rewrites everything after a change through the locked map. Rows that did not come back at the
// start (unreadable) go at the first write. Whatever the order of writes, the next start reads
// back the same sessions. Once nothing changes, the store's page cache is handed back.
TEST(SessionKeeperTest, OnlyChangedSessionsAreWrittenAndTheNextStartReadsBackTheSame) {
  testing::TempDir dir;
  const auto path = dir / "sessions.db";
  plant_row(path, "0123456789abcdef0123456789abcdef", "not json");
  SessionManager sessions;
  auto store = db::session_store::open_store(path);
  ASSERT_TRUE(store) << store.error();
  SessionKeeper keeper(std::shared_ptr<SessionManager>(std::shared_ptr<void>(), &sessions), std::move(*store));
  ASSERT_EQ(keeper.restore().value(), 0u);
  const std::string a = sessions.create_session_with_workspace("p", "w", "claude-code:a").value();
  const std::string b = sessions.create_session_with_workspace("p", std::nullopt).value();
  const std::string c = sessions.create_session_with_workspace("q", std::nullopt).value();
  std::vector<std::string> nodes;
  for (int i = 0; i < 3000; ++i) nodes.push_back(fmt::format("node-{:06}-{}", i, std::string(24, 'x')));
  ASSERT_TRUE(sessions.mark_nodes_injected(b, nodes));
  ASSERT_TRUE(keeper.write());
  auto rows = stored_rows(path);
  ASSERT_EQ(rows.size(), 3u);  // the unreadable row is gone
  EXPECT_TRUE(rows.contains(a) && rows.contains(b) && rows.contains(c));

  plant_row(path, b, "planted");
  plant_row(path, c, "planted");
  ASSERT_TRUE(sessions.mark_nodes_injected(a, {"rule-1"}));
  ASSERT_TRUE(sessions.record_file_touch(c, "src/\"quoted\"/ü.ts"));
  ASSERT_TRUE(keeper.write());
  rows = stored_rows(path);
  EXPECT_EQ(rows[b], "planted");
  EXPECT_NE(rows[c], "planted");
  EXPECT_NE(rows[a].find("\"rule-1\""), std::string::npos) << rows[a];

  // A use is a change too: the idle time moves.
  ASSERT_TRUE(sessions.get_session_summary(b));
  sessions.lock().sessions().erase(c);
  ASSERT_TRUE(keeper.write());
  rows = stored_rows(path);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.contains(c));
  EXPECT_NE(rows[b], "planted");

  plant_row(path, a, "planted");
  (void)sessions.lock();
  ASSERT_TRUE(sessions.declare_intent(b, "billing", "work on the \"invoices\" \xff"));
  ASSERT_TRUE(keeper.write());
  rows = stored_rows(path);
  EXPECT_NE(rows[a], "planted");
  // Each record is the text the generic serializer gives for it.
  for (const auto& [id, body] : rows) {
    EXPECT_TRUE(nlohmann::json::parse(body).dump() == body) << body.substr(0, 300);
  }

  EXPECT_GT(keeper.cached_bytes(), 64u * 1024);
  ASSERT_TRUE(keeper.write());  // nothing changed
  EXPECT_LT(keeper.cached_bytes(), 16u * 1024);

  SessionManager next;
  auto reopened = db::session_store::open_store(path);
  ASSERT_TRUE(reopened) << reopened.error();
  SessionKeeper restarted(std::shared_ptr<SessionManager>(std::shared_ptr<void>(), &next), std::move(*reopened));
  ASSERT_EQ(restarted.restore().value(), 2u);
  EXPECT_EQ(listed_by_id(next), listed_by_id(sessions));
  EXPECT_EQ(next.get_session(b)->declared_intent, "work on the \"invoices\" \xef\xbf\xbd");
  EXPECT_EQ(next.find_agent_session("p", "claude-code:a"), a);
  keeper.stop();
  restarted.stop();
}

// Packing an idle session moves its sets into fresh blocks and changes nothing it answers: the
// same listing, the same undelivered nodes, the oldest still forgotten first. A session used
// within the delay, or packed and not changed since, is left as it is.
TEST_F(ManualClockTest, PackingAnIdleSessionKeepsWhatItAnswers) {
  SessionManager small([this] { return now_; }, {.max_injected_nodes = 3});
  const std::string id = small.create_session_with_workspace("p", "w").value();
  ASSERT_TRUE(small.mark_nodes_injected(id, {"a", "b", "c"}));
  ASSERT_TRUE(small.record_file_touch(id, "src/x.ts"));
  ASSERT_TRUE(small.record_file_touch(id, "src/y.ts"));
  const std::vector<std::string> told = {"f|src/x.ts|r1", "f|src/y.ts|r1"};
  ASSERT_EQ(small.tell_once(id, told).value().size(), 2u);
  const auto before = listed_by_id(small);
  const std::string* b_before = nullptr;
  {
    auto locked = small.lock();
    b_before = &*locked.sessions().at(id).injected_node_ids.find("b");
  }

  EXPECT_FALSE(small.pack_idle(now_ - 30s));  // used just now
  now_ += 1min;
  EXPECT_TRUE(small.pack_idle(now_ - 30s));
  EXPECT_FALSE(small.pack_idle(now_ - 30s));  // nothing changed since
  {
    auto locked = small.lock();
    EXPECT_NE(&*locked.sessions().at(id).injected_node_ids.find("b"), b_before);
  }
  EXPECT_EQ(listed_by_id(small), before);
  EXPECT_TRUE(small.tell_once(id, told).value().empty());
  ASSERT_TRUE(small.forget_told(id, "f|src/x.ts|", {}));
  EXPECT_EQ(small.tell_once(id, told).value(), (std::vector<std::size_t>{0}));
  ASSERT_TRUE(small.mark_nodes_injected(id, {"d"}));
  EXPECT_EQ(small.get_uninject_nodes(id, {"a", "b", "c", "d"}).value(), std::vector<std::string>{"a"});
  ASSERT_TRUE(small.mark_nodes_injected(id, {"e"}));
  EXPECT_EQ(small.get_uninject_nodes(id, {"b", "c", "d", "e"}).value(), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quorvane::session
