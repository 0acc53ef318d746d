#include "shell/process.h"

#include <signal.h>

#include <mutex>

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

using namespace std::chrono_literals;

// Collects a child's events as the reader thread delivers them.
struct Recorder {
  std::mutex mutex;
  std::vector<ProcessEvent> events;
  ProcessEventHandler handler() {
    return [this](const ProcessEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<std::string> lines(ProcessEvent::Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.line);
    }
    return out;
  }
};

Result<std::unique_ptr<Child>> shell_command(const std::string& script, Recorder& recorder,
                                             std::vector<std::pair<std::string, std::string>> env = {}) {
  return spawn_process(SpawnRequest{"/bin/sh", {"-c", script}, std::move(env)}, recorder.handler());
}

TEST(ProcessTest, DeliversOutputLinesThenTermination) {
  Recorder recorder;
  auto child = shell_command("printf 'one\\ntwo\\n'; echo \"$QUORVANE_TEST_VAR\" >&2; printf tail; exit 3", recorder,
                             {{"QUORVANE_TEST_VAR", "from-request"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ(recorder.lines(ProcessEvent::Kind::Stdout), (std::vector<std::string>{"one", "two", "tail"}));
  EXPECT_EQ(recorder.lines(ProcessEvent::Kind::Stderr), (std::vector<std::string>{"from-request"}));
  const ProcessEvent& last = recorder.events.back();
  EXPECT_EQ(last.kind, ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last.exit_code, 3);
  EXPECT_EQ(last.signal, std::nullopt);
}

TEST(ProcessTest, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  auto old_handler = ::signal(SIGTERM, SIG_IGN);

  Recorder recorder;
  auto child = shell_command("exec sleep 30", recorder);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGTERM, old_handler);
  ASSERT_TRUE(child) << child.error();

  ASSERT_TRUE((*child)->send_signal(SIGTERM));
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ(recorder.events.back().signal, SIGTERM);
  // Signalling a reaped child does nothing.
  EXPECT_TRUE((*child)->send_signal(SIGTERM));
}

TEST(ProcessTest, EndsWhenTheChildExitsWhileAGrandchildHoldsThePipes) {
  Recorder recorder;
  auto child = shell_command("sleep 30 & echo $!", recorder);
  ASSERT_TRUE(child) << child.error();
  bool ended = (*child)->wait_for(10s);
  auto lines = recorder.lines(ProcessEvent::Kind::Stdout);
  ASSERT_EQ(lines.size(), 1u);
  ::kill(std::stoi(lines[0]), SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder.events.back().exit_code, 0);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  Recorder recorder;
  auto child = spawn_process(SpawnRequest{"/nonexistent/quorvane-mcp-server", {}, {}}, recorder.handler());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::Shell);
  EXPECT_NE(child.error().message().find("/nonexistent/quorvane-mcp-server"), std::string::npos);
}

TEST(ProcessTest, DestroyingARunningChildKillsIt) {
  Recorder recorder;
  pid_t pid;
  {
    auto child = shell_command("exec sleep 30", recorder);
    ASSERT_TRUE(child);
    pid = (*child)->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was reaped";
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_EQ(recorder.events.back().signal, SIGKILL);
}

}  // namespace
}  // namespace quorvane::shell
