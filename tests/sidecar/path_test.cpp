#include "sidecar/path.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::sidecar::path {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& file, const std::string& content, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(file, perms);
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SidecarCandidatePaths, FollowTheSearchOrderForTheFoldersKnown) {
  const fs::path exe = "/opt/q/quorvane";
  const fs::path res = "/opt/q/resources";
  const std::vector<fs::path> exe_part = {"/opt/q/quorvane-mcp-server", "/opt/q/binaries/quorvane-mcp-server"};
  const std::vector<fs::path> res_part = {"/opt/q/resources/quorvane-mcp-server",
                                          "/opt/q/resources/binaries/quorvane-mcp-server"};
  const std::vector<fs::path> triples = {"/opt/q/binaries/quorvane-mcp-server-x86_64-pc-windows-msvc.exe",
                                         "/opt/q/binaries/quorvane-mcp-server-x86_64-unknown-linux-gnu",
                                         "/opt/q/binaries/quorvane-mcp-server-aarch64-unknown-linux-gnu",
                                         "/opt/q/binaries/quorvane-mcp-server-x86_64-apple-darwin",
                                         "/opt/q/binaries/quorvane-mcp-server-aarch64-apple-darwin"};
  auto join = [](std::initializer_list<std::vector<fs::path>> parts) {
    std::vector<fs::path> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    std::optional<fs::path> exe, res;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {exe, res, join({exe_part, res_part, triples})},
      {exe, std::nullopt, join({exe_part, triples})},
      {std::nullopt, res, res_part},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_paths(c.exe, c.res), c.expected);
}

TEST(SidecarCandidatePaths, SearchTakesTheFirstThatExistsOrReportsEveryCandidate) {
  TempDir dir;
  const fs::path exe = dir / "quorvane";
  const auto candidates = candidate_paths(exe, dir / "res");

  auto none = pick_first_existing(candidates);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().candidates, candidates);
  EXPECT_EQ(none.error().candidates.size(), 9u);

  write(dir / "binaries" / "quorvane-mcp-server-aarch64-apple-darwin", "x");
  EXPECT_EQ(pick_first_existing(candidates).value(), dir / "binaries" / "quorvane-mcp-server-aarch64-apple-darwin");
  write(dir / "binaries" / "quorvane-mcp-server", "x");
  write(dir / "quorvane-mcp-server", "x");
  EXPECT_EQ(pick_first_existing(candidates).value(), dir / "quorvane-mcp-server");
}

class SidecarStaging : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "quorvane-mcp-server";
  fs::path staged = dir / "binaries" / "quorvane-mcp-server";

  void set_time(const fs::path& file, fs::file_time_type time) { fs::last_write_time(file, time); }
};

TEST_F(SidecarStaging, CopiesOnceKeepingContentAndExecBit) {
  write(source, "#!/bin/sh\necho v1\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_EQ(ensure_sidecar_in_bundle_dir_at(dir.path()).value(), true);
  EXPECT_EQ(read(staged), read(source));
  EXPECT_EQ(fs::file_size(staged), fs::file_size(source));
  EXPECT_EQ(::access(staged.c_str(), X_OK), 0);
  EXPECT_EQ(fs::status(staged).permissions(), fs::status(source).permissions());
  EXPECT_EQ(ensure_sidecar_in_bundle_dir_at(dir.path()).value(), false);
  // No staging leftovers beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "binaries"), fs::directory_iterator()), 1);
}

TEST_F(SidecarStaging, RecopiesOnlyWhenTheSourceDiffersInSizeOrIsNewer) {
  write(source, "v1");
  ASSERT_TRUE(ensure_sidecar_in_bundle_dir_at(dir.path()).value());
  const auto base = fs::last_write_time(staged);

  write(source, "version two");
  EXPECT_TRUE(ensure_sidecar_in_bundle_dir_at(dir.path()).value());
  EXPECT_EQ(read(staged), "version two");

  write(source, "version 3!!");  // same size
  set_time(source, base + std::chrono::hours(1));
  set_time(staged, base);
  EXPECT_TRUE(ensure_sidecar_in_bundle_dir_at(dir.path()).value());
  EXPECT_EQ(read(staged), "version 3!!");

  write(source, "version 4!!");  // same size, older than the copy
  set_time(source, base);
  set_time(staged, base + std::chrono::hours(2));
  EXPECT_FALSE(ensure_sidecar_in_bundle_dir_at(dir.path()).value());
  EXPECT_EQ(read(staged), "version 3!!");
}

TEST_F(SidecarStaging, WithoutASourceNothingIsStaged) {
  fs::create_directories(dir / "binaries");
  EXPECT_EQ(ensure_sidecar_in_bundle_dir_at(dir.path()).value(), false);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(SidecarStaging, ReplacesACopyThatIsRunning) {
  // A copy left running by an earlier run cannot be written in place ("text file busy").
  write(source, "#!/bin/sh\nsleep 30\n");
  ASSERT_TRUE(ensure_sidecar_in_bundle_dir_at(dir.path()).value());
  fs::copy_file("/bin/sleep", staged, fs::copy_options::overwrite_existing);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(staged.c_str(), "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  write(source, "#!/bin/sh\necho replaced\n");
  auto staged_again = ensure_sidecar_in_bundle_dir_at(dir.path());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(staged_again) << staged_again.error();
  EXPECT_TRUE(*staged_again);
  EXPECT_EQ(read(staged), read(source));
}

TEST_F(SidecarStaging, AFolderThatCannotBeMadeIsAnIoError) {
  write(source, "v1");
  write(dir / "binaries", "a file where the folder belongs");
  auto staged_result = ensure_sidecar_in_bundle_dir_at(dir.path());
  ASSERT_FALSE(staged_result);
  EXPECT_EQ(staged_result.error().kind(), ErrorKind::Io);
}

TEST(HookClientStaging, StagesBesideTheServerAndAnswersTheAbsolutePath) {
  TempDir dir;
  write(dir / "quorvane-hook", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  write(dir / "quorvane-mcp-server", "server");
  ASSERT_EQ(ensure_hook_client_in_bundle_dir_at(dir.path()).value(), true);
  const fs::path staged = dir / "binaries" / "quorvane-hook";
  EXPECT_EQ(read(staged), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(::access(staged.c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(dir / "binaries" / "quorvane-mcp-server"));
  EXPECT_EQ(ensure_hook_client_in_bundle_dir_at(dir.path()).value(), false);
  EXPECT_EQ(hook_client_path_at(dir.path()), staged);

  // Nothing to stage without the command beside the application.
  TempDir empty;
  EXPECT_EQ(ensure_hook_client_in_bundle_dir_at(empty.path()).value(), false);

  // The running program's own folder, absolute even when asked with a relative folder.
  auto own = hook_client_path();
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->is_absolute());
  EXPECT_EQ(*own, current_exe().value().parent_path() / "binaries" / "quorvane-hook");
  const fs::path relative = hook_client_path_at("some/folder");
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative, fs::current_path() / "some/folder/binaries/quorvane-hook");
}

}  // namespace
}  // namespace quorvane::sidecar::path
