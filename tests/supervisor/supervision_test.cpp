#include "supervisor/supervision.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace quorvane::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPolicy::Clock;

TEST(SidecarRestartPolicy, AllowsThreeRestartsPerWindow) {
  RestartPolicy policy;
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(policy.should_restart(t0));
  EXPECT_TRUE(policy.should_restart(t0 + 1s));
  EXPECT_TRUE(policy.should_restart(t0 + 2s));
  EXPECT_EQ(policy.restarts_in_window(t0 + 3s), 3u);
  EXPECT_FALSE(policy.should_restart(t0 + 3s));
  EXPECT_EQ(policy.recent_restarts.size(), 3u) << "a refusal records nothing";

  // 61 s after the third restart all three have aged out.
  EXPECT_EQ(policy.restarts_in_window(t0 + 63s), 0u);
  EXPECT_EQ(policy.recent_restarts.size(), 3u) << "counting removes nothing";
  EXPECT_TRUE(policy.should_restart(t0 + 63s));
  EXPECT_EQ(policy.recent_restarts.size(), 1u);
}

TEST(SidecarRestartPolicy, AnInstantExactlyAWindowOldNoLongerCounts) {
  RestartPolicy policy;
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(policy.should_restart(t0));
  EXPECT_EQ(policy.restarts_in_window(t0 + 60s), 0u);
  EXPECT_EQ(policy.restarts_in_window(t0 + 59s), 3u);
  EXPECT_TRUE(policy.should_restart(t0 + 60s));
}

TEST(SidecarStatusEvent, KeysInOrderAndMessageNullWhenAbsent) {
  struct Case {
    SidecarStatusEvent event;
    std::string json;
  };
  const Case cases[] = {
      {{"stopped", std::nullopt, 0, false}, R"({"status":"stopped","message":null,"restart_count":0,"will_restart":false})"},
      {{"starting", std::nullopt, 2, true}, R"({"status":"starting","message":null,"restart_count":2,"will_restart":true})"},
      {{"failed", "Restart limit exceeded", 3, false},
       R"({"status":"failed","message":"Restart limit exceeded","restart_count":3,"will_restart":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json().dump(), c.json);
}

TEST(SidecarStatusText, NamesEveryStatus) {
  EXPECT_EQ(SidecarStatus::stopped().text(), "stopped");
  EXPECT_EQ(SidecarStatus::starting().text(), "starting");
  EXPECT_EQ(SidecarStatus::running().text(), "running");
  EXPECT_EQ(SidecarStatus::failed("x").text(), "failed");
  EXPECT_EQ(SidecarStatus::failed("x").message(), "x");
}

TEST(SidecarWaitForPidGone, AnswersAtOnceForAGoneProcessAndTimesOutForALiveOne) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(wait_for_pid_gone(child, 0ms));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_pid_gone(::getpid(), 120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST(SidecarWaitForPidGone, AZombieStillCounts) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not reaped yet: the entry is still in the process table.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wait_for_pid_gone(child, 60ms));
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(wait_for_pid_gone(child, 0ms));
}

TEST(SidecarSupervision, AWaitEndsEarlyWhenTheGenerationMoves) {
  SidecarTimings timings;
  auto supervision = std::make_shared<Supervision>(timings);
  const uint64_t generation = supervision->generation();
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    supervision->advance_generation();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(supervision->wait_while_current(generation, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  EXPECT_TRUE(supervision->wait_while_current(supervision->generation(), 1ms));
}

TEST(SidecarSupervision, AStaleTransitionChangesNothingAndSendsNothing) {
  SidecarTimings timings;
  Supervision supervision(timings);
  const uint64_t generation = supervision.generation();
  supervision.advance_generation();
  supervision.set_status(SidecarStatus::stopped());
  EXPECT_FALSE(supervision.transition(generation, SidecarStatus::failed("late"), AppHandle{},
                                      SidecarStatusEvent{"failed", "late", 0, false}));
  EXPECT_EQ(supervision.status(), SidecarStatus::stopped());
  EXPECT_TRUE(supervision.transition(supervision.generation(), SidecarStatus::running(), AppHandle{},
                                     SidecarStatusEvent{"running", std::nullopt, 0, false}));
  EXPECT_EQ(supervision.status(), SidecarStatus::running());
}

}  // namespace
}  // namespace quorvane::supervisor
