#include "shell/process.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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

std::size_t entries_of(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++count;
  return count;
}

// The ids of this process's threads that are not among `before`.
std::set<std::string> threads_besides(const std::set<std::string>& before) {
  std::set<std::string> now;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string tid = entry.path().filename();
    if (!before.contains(tid)) now.insert(std::move(tid));
  }
  return now;
}

// The "VmSize:" of this process in kB: its whole address space, thread stacks included.
long address_space_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(ProcessTest, AReapedChildHoldsNoDescriptorThreadOrStackWhileItsHandleLives) {
  const std::size_t fds = entries_of("/proc/self/fd");
  // Threads are told apart by id, not counted: threads that other tests of this process left
  // winding down may end at any moment, and a count would then hide a reader that lives on.
  const std::set<std::string> threads = threads_besides({});
  auto reader_ended = [&] {
    // The reader thread ends right after it marks the child finished; on a loaded machine its
    // exit may take a while to be scheduled.
    for (int tries = 0; tries < 5000 && !threads_besides(threads).empty(); ++tries) std::this_thread::sleep_for(2ms);
  };
  // One child first, so what any first spawn sets up once (the allocator's arena for the
  // reader, the thread stack cache) is in the address-space baseline.
  Recorder warm_up;
  auto first = shell_command("exit 0", warm_up);
  ASSERT_TRUE(first && (*first)->wait_for(10s));
  first->reset();
  reader_ended();
  const long space = address_space_kb();

  constexpr int kChildren = 8;
  std::vector<Recorder> recorders(kChildren);
  std::vector<std::unique_ptr<Child>> kept;
  for (int i = 0; i < kChildren; ++i) {
    auto child = shell_command("echo out; exit 0", recorders[i]);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE((*child)->wait_for(10s));
    kept.push_back(std::move(*child));
    reader_ended();
  }
  EXPECT_EQ(entries_of("/proc/self/fd"), fds);
  EXPECT_EQ(threads_besides(threads), std::set<std::string>{});
  // Each kept reader thread would hold its whole stack (8 MiB by default); released ones are
  // reused.
  EXPECT_LT(address_space_kb() - space, 4 * 1024) << "kB more after " << kChildren << " children";
  for (auto& recorder : recorders) EXPECT_EQ(recorder.lines(ProcessEvent::Kind::Stdout), std::vector<std::string>{"out"});
  for (auto& child : kept) EXPECT_TRUE(child->finished());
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
