#include "shell/single_instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
  auto first = claim_single_instance(dir.path(), count_reveal());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  ASSERT_NE(first->guard, nullptr);

  for (int launch = 1; launch <= 2; ++launch) {
    std::atomic<bool> second_called{false};
    auto second = claim_single_instance(dir.path(), [&] { second_called = true; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, InstanceRole::Secondary);
    EXPECT_EQ(second->guard, nullptr);
    EXPECT_TRUE(second->reveal_delivered);
    // The primary acknowledges only after its callback ran.
    EXPECT_EQ(reveals.load(), launch);
    EXPECT_FALSE(second_called.load());
  }
}

TEST_F(SingleInstanceTest, SecondProcessForwardsReveal) {
  auto first = claim_single_instance(dir.path(), count_reveal());
  ASSERT_TRUE(first && first->role == InstanceRole::Primary);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = claim_single_instance(dir.path(), [] {});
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
    auto first = claim_single_instance(dir.path(), count_reveal());
    ASSERT_TRUE(first && first->role == InstanceRole::Primary);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "dev.quorvane.app.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(dir / "dev.quorvane.app.sock"));

  // A socket file left by a launch that crashed does not hold anyone back.
  std::ofstream(dir / "dev.quorvane.app.sock") << "stale";
  auto next = claim_single_instance(dir.path(), count_reveal());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->role, InstanceRole::Primary);
  auto later = claim_single_instance(dir.path(), [] {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->role, InstanceRole::Secondary);
  EXPECT_EQ(reveals.load(), 1);
}

TEST(HeadlessSingleInstanceTest, UsesRuntimeDirElseDataDir) {
  for (bool with_runtime : {true, false}) {
    IsolatedHome isolated;
    if (!with_runtime) isolated.env.unset("XDG_RUNTIME_DIR");
    fs::path expected_dir = with_runtime ? isolated.runtime : isolated.app_data();

    std::atomic<int> reveals{0};
    HeadlessShell running;
    auto role = running.claim_single_instance([&] { reveals.fetch_add(1); });
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);
    EXPECT_TRUE(fs::exists(expected_dir / "dev.quorvane.app.lock")) << expected_dir;

    HeadlessShell second;
    auto second_role = second.claim_single_instance([] {});
    ASSERT_TRUE(second_role);
    EXPECT_EQ(*second_role, InstanceRole::Secondary);
    EXPECT_EQ(reveals.load(), 1);
  }
}

}  // namespace
}  // namespace quorvane::shell
