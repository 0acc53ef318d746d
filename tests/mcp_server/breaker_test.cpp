/*
 * Drives a Breaker around a scripted caller, with no network and no server process, and checks
 * when calls are let through. Each guarded call goes through the breaker to FakeCaller, whose
 * counter shows whether it was really forwarded, while the probe lambda reports from a separate
 * flag whether the application answers again. The steps share one breaker and depend on their
 * order: closed, opened by a timeout, closed by a call to another port, opened again, closed by
 * the probe.
 */
#include "mcp_server/breaker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quorvane::mcp_server {
namespace {

using namespace std::chrono_literals;
using sidecar::http_client::HttpResponse;

// An application caller that counts its calls and answers as told.
struct FakeCaller {
  std::atomic<int> calls{0};
  // Atomic like the counter, because the breaker's probing goes on while the test thread sleeps,
  // changes flags and reads counts.
  std::atomic<bool> freezes{true};
  AppCaller caller() {
    return [this](const AppCall&, const CallContext&) -> Result<HttpResponse> {
      ++calls;
      // Must be an error that timed_out() recognises, as the test asserts on the first failure;
      // that kind is what opens the breaker here.
      if (freezes) return fail(QuorvaneError::io("no answer within 10000 ms"));
      return HttpResponse{200, "{}"};
    };
  }
};

CallContext on_port(uint16_t port) {
  CallContext context;
  context.app_port = port;
  return context;
}

TEST(Breaker, AfterOneTimeoutCallsOfThatPortFailAtOnceUntilTheApplicationAnswers) {
  FakeCaller app;
  std::atomic<bool> answers{false};
  std::atomic<int> probes{0};
  Breaker breaker([&](uint16_t port) {
    EXPECT_EQ(port, 4100);
    ++probes;
    return answers.load();
  }, 5ms);
  AppCaller guarded = breaker.guard(app.caller());
  const AppCall call{"GET", "/architecture", "", std::nullopt, "GET /api/v1/mcp/architecture"};

  // Calls that answer leave it closed.
  app.freezes = false;
  ASSERT_TRUE(guarded(call, on_port(4100)));
  EXPECT_FALSE(breaker.open());
  EXPECT_EQ(probes, 0);

  app.freezes = true;
  auto first = guarded(call, on_port(4100));
  ASSERT_FALSE(first);
  EXPECT_TRUE(sidecar::http_client::timed_out(first.error()));
  EXPECT_TRUE(breaker.open());
  for (int i = 0; i < 5; ++i) {
    auto later = guarded(call, on_port(4100));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), kNotAnsweringMessage);
    EXPECT_FALSE(sidecar::http_client::timed_out(later.error()));
    // What the agent reads: a tool error saying so.
    ToolOutcome outcome = outcome_of("quorvane_get_architecture", call, later);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "Quorvane is not reachable: " + std::string(kNotAnsweringMessage));
  }
  // The two are the answered call and the one that timed out, so the five later calls added none.
  EXPECT_EQ(app.calls, 2) << "a call went to the frozen application";

  // An application on another port (restarted) is asked.
  app.freezes = false;
  ASSERT_TRUE(guarded(call, on_port(4200)));
  EXPECT_EQ(app.calls, 3);
  EXPECT_FALSE(breaker.open());

  // Tripped again; the probe keeps asking until the application answers, then calls go through.
  app.freezes = true;
  ASSERT_FALSE(guarded(call, on_port(4100)));
  EXPECT_TRUE(breaker.open());
  const int before = probes;
  // Waits for two further probes for at most 200 sleeps of 5 ms, about one second. Two, not one,
  // show that a failed probe is followed by another.
  for (int i = 0; i < 200 && probes < before + 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(probes, before + 2);
  EXPECT_TRUE(breaker.open());
  answers = true;
  for (int i = 0; i < 200 && breaker.open(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(breaker.open());
  app.freezes = false;
  EXPECT_TRUE(guarded(call, on_port(4100)));
}

}  // namespace
}  // namespace quorvane::mcp_server
