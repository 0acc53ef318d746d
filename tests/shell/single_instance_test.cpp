#include "shell/single_instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::TempDir;

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::atomic<int> reveals{0};
  std::function<void()> count_reveal() {
    return [this] { reveals.fetch_add(1); };
  }
};

TEST_F(SingleInstanceTest, SecondClaimForwardsRevealToThePrimary) {
  auto first = claim_single_instance(dir.path(), std::nullopt, count_reveal());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  ASSERT_NE(first->guard, nullptr);

  for (int launch = 1; launch <= 2; ++launch) {
    std::atomic<bool> second_called{false};
    auto second = claim_single_instance(dir.path(), std::nullopt, [&] { second_called = true; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, InstanceRole::Secondary);
    EXPECT_EQ(second->guard, nullptr);
    EXPECT_TRUE(second->reveal_delivered);
    // The primary acknowledges only after its callback ran.
    EXPECT_EQ(reveals.load(), launch);
    EXPECT_FALSE(second_called.load());
  }
}

// A later launch learns where the running instance's page is, once it has an address; an
// address that would put anything but printable text on a terminal is not taken.
TEST_F(SingleInstanceTest, TheRunningInstanceHandsALaterLaunchItsPageAddress) {
  struct Case {
    const char* what;
    PageAddressSource source;
    std::optional<std::string> received;
  };
  const std::string address = "http://127.0.0.1:43121/#token=" + std::string(64, 'a');
  const std::vector<Case> cases = {
      {"no source (an earlier version)", {}, std::nullopt},
      {"no address yet (still starting)", [] { return std::optional<std::string>(); }, std::nullopt},
      {"the launch address", [&] { return std::optional<std::string>(address); }, address},
      {"an escape sequence", [] { return std::optional<std::string>("http://x/\x1b[2J"); }, std::nullopt},
      {"a line break", [] { return std::optional<std::string>("http://x/\npage http://y/"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    auto first = claim_single_instance(data.path(), std::nullopt, count_reveal(), c.source);
    ASSERT_TRUE(first && first->role == InstanceRole::Primary);
    auto second = claim_single_instance(data.path(), std::nullopt, [] {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, InstanceRole::Secondary);
    EXPECT_TRUE(second->reveal_delivered);
    EXPECT_EQ(second->page_address, c.received);
  }
}

TEST_F(SingleInstanceTest, SecondProcessForwardsReveal) {
  auto first = claim_single_instance(dir.path(), std::nullopt, count_reveal());
  ASSERT_TRUE(first && first->role == InstanceRole::Primary);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = claim_single_instance(dir.path(), std::nullopt, [] {});
    bool ok = second && second->role == InstanceRole::Secondary && second->reveal_delivered;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reveals.load(), 1);
}

TEST_F(SingleInstanceTest, ReleasedOrStaleLockMakesTheNextLaunchPrimary) {
  {
    auto first = claim_single_instance(dir.path(), std::nullopt, count_reveal());
    ASSERT_TRUE(first && first->role == InstanceRole::Primary);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "dev.quorvane.app.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(dir / "dev.quorvane.app.sock"));

  // A socket file left by a launch that crashed does not hold anyone back.
  std::ofstream(dir / "dev.quorvane.app.sock") << "stale";
  auto next = claim_single_instance(dir.path(), std::nullopt, count_reveal());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->role, InstanceRole::Primary);
  auto later = claim_single_instance(dir.path(), std::nullopt, [] {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->role, InstanceRole::Secondary);
  EXPECT_EQ(reveals.load(), 1);
}

// A cleanup that removes the lock file under a running instance does not let a second one run:
// the next launch locks a new file, finds the running one's socket answering and stays second.
TEST_F(SingleInstanceTest, ALockFileRemovedUnderTheRunningInstanceStillKeepsTheNextLaunchSecond) {
  for (bool with_socket_dir : {false, true}) {
    SCOPED_TRACE(with_socket_dir ? "socket in the runtime folder" : "socket beside the lock");
    TempDir data;
    TempDir runtime;
    std::optional<fs::path> socket_dir;
    if (with_socket_dir) socket_dir = runtime.path();
    reveals = 0;
    auto first = claim_single_instance(data.path(), socket_dir, count_reveal());
    ASSERT_TRUE(first && first->role == InstanceRole::Primary);
    ASSERT_TRUE(fs::remove(data.path() / "dev.quorvane.app.lock"));

    for (int launch = 1; launch <= 2; ++launch) {
      auto second = claim_single_instance(data.path(), socket_dir, [] {});
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->role, InstanceRole::Secondary);
      EXPECT_EQ(second->guard, nullptr);
      EXPECT_TRUE(second->reveal_delivered);
      EXPECT_EQ(second->primary_pid, ::getpid());
      EXPECT_EQ(reveals.load(), launch) << "the running instance still serves";
    }
  }
}

// The lock belongs to the data: a launch without $XDG_RUNTIME_DIR (cron, an ssh session) still
// finds the instance that runs on the same data folder, and reaches its socket through the
// path the lock file records.
TEST(HeadlessSingleInstanceTest, LockFollowsTheDataFolderWhateverTheSession) {
  for (bool first_has_runtime : {true, false}) {
    SCOPED_TRACE(first_has_runtime);
    IsolatedHome isolated;
    if (!first_has_runtime) isolated.env.unset("XDG_RUNTIME_DIR");

    std::atomic<int> reveals{0};
    HeadlessShell running;
    auto role = running.claim_single_instance(isolated.app_data(), [&] { reveals.fetch_add(1); });
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);
    const fs::path data_folder = isolated.app_data() / ".quorvane";
    EXPECT_TRUE(fs::exists(data_folder / "dev.quorvane.app.lock"));
    struct stat info {};
    ASSERT_EQ(::stat(data_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    for (bool second_has_runtime : {true, false}) {
      SCOPED_TRACE(second_has_runtime);
      testing::ScopedEnv session;
      if (second_has_runtime) {
        session.set("XDG_RUNTIME_DIR", isolated.runtime.string());
      } else {
        session.unset("XDG_RUNTIME_DIR");
      }
      const int before = reveals.load();
      HeadlessShell second;
      auto second_role = second.claim_single_instance(isolated.app_data(), [] {});
      ASSERT_TRUE(second_role) << second_role.error();
      EXPECT_EQ(*second_role, InstanceRole::Secondary);
      EXPECT_EQ(reveals.load(), before + 1);
    }
  }
}

TEST(HeadlessSingleInstanceTest, InstancesOfDifferentDataFoldersRunSideBySide) {
  IsolatedHome isolated;
  HeadlessShell first;
  HeadlessShell second;
  auto first_role = first.claim_single_instance(isolated.root / "one", [] {});
  auto second_role = second.claim_single_instance(isolated.root / "two", [] {});
  ASSERT_TRUE(first_role && second_role);
  EXPECT_EQ(*first_role, InstanceRole::Primary);
  EXPECT_EQ(*second_role, InstanceRole::Primary);
}

// Where no socket can be had (its path is longer than a Unix socket name may be), the lock
// still keeps a second instance off the data, and the second launch gives up on the reveal at
// once instead of waiting for a socket that never comes.
TEST_F(SingleInstanceTest, PrimaryWithoutASocketStillKeepsTheDataToItself) {
  const fs::path deep = dir / std::string(120, 's');
  auto first = claim_single_instance(deep, std::nullopt, count_reveal());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);

  const auto start = std::chrono::steady_clock::now();
  auto second = claim_single_instance(deep, std::nullopt, [] {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::Secondary);
  EXPECT_FALSE(second->reveal_delivered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(reveals.load(), 0);
}

}  // namespace
}  // namespace quorvane::shell
