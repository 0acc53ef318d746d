#include "logging/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "logging/crash_report.h"
#include "logging/filter.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/refusals.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void touch(const fs::path& path, system_clock::time_point modified) {
  std::ofstream(path) << "x\n";
  fs::last_write_time(path, file_clock::from_sys(modified));
}

std::vector<std::string> messages(const std::vector<ordered_json>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line["fields"]["message"]);
  return out;
}

// "9999-99-99T99:99:99.999999Z" with any digits.
bool is_rfc3339_micros(const std::string& text) {
  constexpr std::string_view kShape = "9999-99-99T99:99:99.999999Z";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i]) return false;
  }
  return true;
}

// Every test gets its own user data directory and no filter or crash-report variables.
class LoggingInitTest : public ::testing::Test {
 protected:
  // Refusals an earlier test in this process counted are written now, not into this test's log.
  void SetUp() override { flush_refusals(); }

  fs::path logs() const { return data.path() / "quorvane" / "logs"; }

  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(logs())) {
      if (entry.path().filename().string().starts_with("quorvane.log")) out.push_back(entry.path());
    }
    return out;
  }

  // Every line of the daily files, parsed.
  std::vector<ordered_json> file_lines() const {
    std::vector<ordered_json> out;
    for (const auto& path : log_files()) {
      std::istringstream text(read_file(path));
      for (std::string line; std::getline(text, line);) out.push_back(ordered_json::parse(line));
    }
    return out;
  }

  TempDir data;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  ScopedEnv filter{kLogFilterVariable, std::nullopt};
  ScopedEnv dsn{kCrashReportAddressVariable, std::nullopt};
};

TEST_F(LoggingInitTest, DefaultFilterRoutesEventsToConsoleFileAndCrashReports) {
  std::vector<nlohmann::json> reports;
  ::testing::internal::CaptureStdout();
  {
    LoggingGuards guards = init();
    ASSERT_NE(guards.crash_reporter(), nullptr);
    debug("own debug");
    info("own info", {{"n", 1}});
    emit("somelib", Level::Info, "library info");
    emit(target::http, Level::Info, "request finished");
    emit(target::crash_report, Level::Info, "reporter info");
    warn("own warn");
    error("own error", {{"error", "boom"}});
    reports = guards.crash_reporter()->reports();
  }
  info("after release");
  std::string console = ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> shown = {"quorvane started", "own info", "request finished", "own warn", "own error"};
  EXPECT_EQ(messages(file_lines()), shown);
  for (const auto& message : shown) EXPECT_NE(console.find(message), std::string::npos) << message;
  for (std::string_view hidden : {"own debug", "library info", "reporter info", "after release"}) {
    EXPECT_EQ(console.find(hidden), std::string::npos) << hidden;
  }
  // Captured standard output is no terminal: plain lines (the colours are the terminal's test).
  EXPECT_NE(console.find(" INFO quorvane: own info"), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["message"], "own error");
  std::vector<std::string> crumbs;
  for (const auto& crumb : reports[0]["breadcrumbs"]) crumbs.push_back(crumb["message"]);
  EXPECT_EQ(crumbs, (std::vector<std::string>{"quorvane started", "own info", "request finished", "own warn"}));
}

TEST_F(LoggingInitTest, UncaughtExceptionInAnyThreadIsLoggedAndReportedBeforeTheAbort) {
  // The child runs the test binary afresh ("threadsafe"): a child only forked from a process whose
  // other threads (left by earlier tests) held an allocator's lock at the fork can wait on that
  // lock for ever, as AddressSanitizer's did. Started afresh, the child runs this test from its
  // start with a log folder of its own; the parent's folder reaches it through the environment,
  // so its log lines land where this test reads them.
  const char* from_parent = std::getenv("QUORVANE_TEST_DEATH_DATA_HOME");
  const std::string shared_data = from_parent ? from_parent : data.path().string();
  ScopedEnv to_child{"QUORVANE_TEST_DEATH_DATA_HOME", shared_data};
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", shared_data.c_str(), 1);
        LoggingGuards guards = init();
        std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  GTEST_FLAG_SET(death_test_style, style);

  std::vector<ordered_json> reported;
  for (const auto& line : file_lines()) {
    if (line["fields"]["message"] == "uncaught exception; terminating") reported.push_back(line);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"], "ERROR");
  EXPECT_EQ(reported[0]["fields"]["error"], "boom in a worker");
  EXPECT_EQ(reported[0]["target"], "quorvane::logging::init");
}

TEST_F(LoggingInitTest, DailyFileHoldsJsonLinesStartingWithTheStartRecord) {
  const std::string day_before = utc_date(system_clock::now());
  {
    LoggingGuards guards = init();
    ASSERT_EQ(guards.file_dir(), logs());
    Span span("export", {{"project_id", "p1"}});
    info("inside span", {{"count", 2}});
  }
  const std::string day_after = utc_date(system_clock::now());

  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(name == "quorvane.log." + day_before || name == "quorvane.log." + day_after) << name;

  auto lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto& start = lines[0];
  std::vector<std::string> keys;
  for (const auto& item : start.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(is_rfc3339_micros(start["timestamp"])) << start["timestamp"];
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["target"], "quorvane::logging::init");
  EXPECT_EQ(start["fields"], ordered_json({{"message", "quorvane started"},
                                           {"version", "0.1.43"},
                                           {"os", "linux"},
                                           {"arch", std::string(target_arch())},
                                           {"log_dir", logs().string()}}));

  EXPECT_EQ(lines[1]["fields"], ordered_json({{"message", "inside span"}, {"count", 2}}));
  EXPECT_EQ(lines[1]["span"], ordered_json({{"name", "export"}, {"project_id", "p1"}}));
  EXPECT_EQ(lines[1]["spans"].size(), 1u);
}

TEST_F(LoggingInitTest, FilterVariableReplacesDefaultsOnlyWhenItParses) {
  struct Case {
    std::string value;
    bool debug_shown;
    bool library_info_shown;
  };
  const Case cases[] = {{"debug", true, true}, {"quorvane=debug", true, true}, {"warn,quorvane=debug", true, false},
                        {"quorvane=chatty", false, false}};
  for (const auto& c : cases) {
    fs::remove_all(logs());
    ScopedEnv env(kLogFilterVariable, c.value);
    ::testing::internal::CaptureStdout();
    {
      LoggingGuards guards = init();
      debug("own debug");
      emit("somelib", Level::Info, "library info");
    }
    ::testing::internal::GetCapturedStdout();
    auto shown = messages(file_lines());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "own debug"), c.debug_shown) << c.value;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "library info"), c.library_info_shown) << c.value;
  }
}

TEST_F(LoggingInitTest, SecretsNeverReachConsoleOrFile) {
  ::testing::internal::CaptureStdout();
  {
    LoggingGuards guards = init();
    info("token issued " + kToken, {{"token", kToken}, {"authorization", "Bearer sk-live.5e4c3b2a1f0d"}});
  }
  std::string console = ::testing::internal::GetCapturedStdout();
  std::string file = read_file(log_files().at(0));

  for (const std::string& text : {console, file}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-live.5e4c3b2a1f0d"), std::string::npos) << text;
    EXPECT_NE(text.find("token issued [REDACTED]"), std::string::npos) << text;
  }
  EXPECT_EQ(file_lines().back()["fields"]["authorization"], "Bearer [REDACTED]");
}

// Lines are written behind the loggers' backs; an orderly exit (the guards released) still
// leaves every one of them, in order and masked, on the console and in the file.
TEST_F(LoggingInitTest, ReleaseWritesEveryQueuedLineInOrderAndMasked) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  constexpr int kLines = 5000;
  ScopedEnv plain("NO_COLOR", "1");
  ::testing::internal::CaptureStdout();
  {
    LoggingGuards guards = init();
    for (int i = 0; i < kLines; ++i) {
      Span span("request", {{"method", "GET"}, {"uri", "/api/v1/health?token=" + upper}});
      emit(target::http, Level::Info, "finished processing request", {{"n", i}});
    }
  }
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(console.find(upper), std::string::npos);
  std::size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    at = console.find("finished processing request", at);
    ASSERT_NE(at, std::string::npos) << "console line " << i;
    ASSERT_EQ(console.compare(console.find("n=", at) + 2, std::to_string(i).size(), std::to_string(i)), 0) << i;
    ++at;
  }

  auto lines = file_lines();
  ASSERT_EQ(lines.size(), std::size_t{kLines + 1});  // the start record first
  for (int i = 0; i < kLines; ++i) {
    const auto& line = lines[i + 1];
    ASSERT_EQ(line["fields"]["n"], i);
    ASSERT_EQ(line["span"]["uri"], "/api/v1/health?token=[REDACTED]");
  }
}

// What the console got while standard output was a pseudo-terminal: the writer's lines, read
// back from the terminal's other end.
std::string console_on_terminal(const std::function<void()>& log) {
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(controller, 0);
  EXPECT_EQ(::grantpt(controller), 0);
  EXPECT_EQ(::unlockpt(controller), 0);
  const int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
  EXPECT_GE(terminal, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(terminal, STDOUT_FILENO);
  log();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(terminal);
  std::string out;
  char buffer[4096];
  ::fcntl(controller, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(controller, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(controller);
  return out;
}

// Colour only on a terminal, and there unless NO_COLOR is set: a pipe or a file (the
// captured standard output here) gets plain lines.
TEST_F(LoggingInitTest, ConsoleIsColouredOnATerminalUnlessNoColorIsSet) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool coloured;
  };
  for (const Case& c : {Case{std::nullopt, true, true}, Case{"", true, true}, Case{"1", true, false},
                        Case{std::nullopt, false, false}}) {
    ScopedEnv no_color("NO_COLOR", c.no_color);
    const auto log = [] {
      LoggingGuards guards = init();
      warn("disk nearly full", {{"free_mb", 12}});
    };
    std::string console;
    if (c.terminal) {
      console = console_on_terminal(log);
    } else {
      ::testing::internal::CaptureStdout();
      log();
      console = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_NE(console.find("disk nearly full"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b') != std::string::npos, c.coloured) << console;
  }
}

TEST_F(LoggingInitTest, StartDeletesLogFolderFilesOlderThanThirtyDays) {
  fs::create_directories(logs());
  touch(logs() / "quorvane.log.2026-01-01", system_clock::now() - days(31));
  touch(logs() / "quorvane.log.2026-02-20", system_clock::now() - days(29));

  ::testing::internal::CaptureStdout();
  { LoggingGuards guards = init(); }
  ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(fs::exists(logs() / "quorvane.log.2026-01-01"));
  EXPECT_TRUE(fs::exists(logs() / "quorvane.log.2026-02-20"));
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The lines name projects and folders: whatever modes an earlier run or the umask left, after
// a start the folder is 0700 and every file in it 0600, the day's file included.
TEST_F(LoggingInitTest, LogFolderAndFilesArePrivateAfterStart) {
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"fresh folder", false}, Case{"folder and files left open by an earlier run", true}}) {
    SCOPED_TRACE(c.name);
    TempDir own;
    ScopedEnv xdg_here("XDG_DATA_HOME", own.path().string());
    const fs::path dir = own.path() / "quorvane" / "logs";
    const std::string today = "quorvane.log." + utc_date(system_clock::now());
    if (c.existing) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      for (const std::string& name : {today, std::string("quorvane.log.2000-01-02")}) {
        std::ofstream(dir / name) << "{}\n";
        ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
      }
      fs::last_write_time(dir / "quorvane.log.2000-01-02", file_clock::now() - days(2));
    }
    const mode_t old_umask = ::umask(022);
    ::testing::internal::CaptureStdout();
    {
      LoggingGuards guards = init();
      info("project opened", {{"project_id", "p1"}});
      EXPECT_TRUE(guards.flush_file(milliseconds(2000)));
    }
    ::testing::internal::GetCapturedStdout();
    ::umask(old_umask);

    EXPECT_EQ(mode_of(dir), 0700u);
    ASSERT_TRUE(fs::exists(dir / today));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      ++files;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(files, c.existing ? 2u : 1u);
  }
}

TEST_F(LoggingInitTest, WithoutALogFolderTheProcessStillLogs) {
  std::ofstream(data / "blocker") << "a file where a folder should be";
  ScopedEnv blocked("XDG_DATA_HOME", (data / "blocker" / "share").string());

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    LoggingGuards guards = init();
    EXPECT_FALSE(guards.file_dir());
    EXPECT_FALSE(guards.flush_file(milliseconds(10)));
    info("still running");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(err.find("quorvane: log directory unavailable, file logging disabled\n"), std::string::npos) << err;
  EXPECT_NE(console.find("log directory unavailable, file logging disabled"), std::string::npos) << console;
  EXPECT_NE(console.find("still running"), std::string::npos) << console;
  EXPECT_EQ(console.find("quorvane started"), std::string::npos) << console;
}

TEST_F(LoggingInitTest, SecondInitWhileHeldInstallsNothing) {
  ::testing::internal::CaptureStdout();
  {
    LoggingGuards first = init();
    LoggingGuards second = init();
    EXPECT_EQ(second.crash_reporter(), nullptr);
    info("after second init");
    EXPECT_EQ(first.crash_reporter()->reports().size(), 1u);  // the refused call is an error
  }
  { LoggingGuards again = init(); EXPECT_NE(again.crash_reporter(), nullptr); }
  ::testing::internal::GetCapturedStdout();

  auto shown = messages(file_lines());
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "after second init"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "quorvane started"), 2);
}

class CleanupOldLogsTest : public ::testing::Test {
 protected:
  TempDir dir;
  const system_clock::time_point now = system_clock::now();
};

TEST_F(CleanupOldLogsTest, JudgesEveryFileByAgeAndLeavesFolders) {
  touch(dir / "quorvane.log.2026-04-01", now - days(30));
  touch(dir / "notes.txt", now - days(30) - seconds(1));
  touch(dir / "quorvane.log.2026-03-01", now - days(300));
  fs::create_directory(dir / "quorvane.log.old");
  touch(dir / "quorvane.log.old" / "quorvane.log.2020-01-01", now - days(2000));
  fs::last_write_time(dir / "quorvane.log.old", file_clock::from_sys(now - days(2000)));

  cleanup_old_logs(dir.path(), 30, now);

  EXPECT_TRUE(fs::exists(dir / "quorvane.log.2026-04-01"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "quorvane.log.2026-03-01"));
  EXPECT_TRUE(fs::exists(dir / "quorvane.log.old" / "quorvane.log.2020-01-01"));
}

TEST_F(CleanupOldLogsTest, LinksAreJudgedByTheirTargetAndOnlyTheLinkGoes) {
  TempDir elsewhere;
  touch(elsewhere / "old.txt", now - days(60));
  touch(elsewhere / "new.txt", now - days(1));
  fs::create_symlink(elsewhere / "old.txt", dir / "old-link");
  fs::create_symlink(elsewhere / "new.txt", dir / "new-link");
  fs::create_symlink(elsewhere / "missing.txt", dir / "dangling-link");

  cleanup_old_logs(dir.path(), 30, now);

  EXPECT_FALSE(fs::is_symlink(dir / "old-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "old.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "new-link"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling-link"));
}

}  // namespace
}  // namespace quorvane::logging
