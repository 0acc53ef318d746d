#include "support/proc_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace quorvane::testing {
namespace {

// A child that ends between the opening of its /proc files and their reading answers nothing:
// the read then fails with ESRCH, which the standard streams would throw out of the test.
TEST(ProcFilesTest, AProcessThatEndsWhileItsFilesAreReadAnswersNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const envp[] = {const_cast<char*>("QUORVANE_PROC_FILES_MARK=here"), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  // Until it has exec'd, the child's files are the test's own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_cmdline(child) != std::string("sleep\0" "30\0", 9) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(process_cmdline(child), std::string("sleep\0" "30\0", 9));
  EXPECT_EQ(process_environ(child), (std::map<std::string, std::string>{{"QUORVANE_PROC_FILES_MARK", "here"}}));

  const int cmdline = ::open(fmt::format("/proc/{}/cmdline", child).c_str(), O_RDONLY | O_CLOEXEC);
  const int stat = ::open(fmt::format("/proc/{}/stat", child).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cmdline, 0);
  ASSERT_GE(stat, 0);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  EXPECT_EQ(read_proc_fd(cmdline), "");
  EXPECT_EQ(read_proc_fd(stat), "");
  EXPECT_EQ(process_cmdline(child), "");
  EXPECT_TRUE(process_environ(child).empty());
  ::close(cmdline);
  ::close(stat);
}

}  // namespace
}  // namespace quorvane::testing
