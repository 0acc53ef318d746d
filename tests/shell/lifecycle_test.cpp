#include "shell/lifecycle.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "shell/headless.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"

namespace quorvane::shell::lifecycle {
namespace {

namespace fs = std::filesystem;
using shell::CloseAction;
using shell::HeadlessShell;
using shell::Notification;
using shell::TrayIconEvent;
using testing::IsolatedHome;
using testing::LogCapture;

const Notification kNotice{"Quorvane is still running",
                           "Quorvane is in the system tray. Right-click the tray icon to quit."};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.set_close_handler([this] { return on_close_requested(shell, &quit); });
  }
  fs::path prefs_path() const { return isolated.app_data() / "app-prefs.json"; }
  void write_prefs(const std::string& text) {
    fs::create_directories(isolated.app_data());
    std::ofstream(prefs_path(), std::ios::binary) << text;
  }

  IsolatedHome isolated;
  HeadlessShell shell;
  std::atomic<bool> quit{false};
};

TEST_F(LifecycleTest, FirstCloseHidesNotifiesOnceAndIsRemembered) {
  EXPECT_EQ(shell.simulate_close_request(), CloseAction::Prevent);
  EXPECT_TRUE(shell.has_main_window());
  EXPECT_FALSE(shell.is_main_window_visible());
  EXPECT_EQ(shell.notifications(), std::vector<Notification>{kNotice});
  EXPECT_EQ(read_file(prefs_path()), "{\n  \"first_close_notified\": true\n}");
  for (const auto& entry : fs::directory_iterator(isolated.app_data())) {
    EXPECT_FALSE(core::atomic_write::is_temporary_name(entry.path().filename().string())) << entry.path();
  }
  const ino_t written = inode_of(prefs_path());
  const auto modified = fs::last_write_time(prefs_path());

  show_main_window(shell);
  EXPECT_EQ(shell.simulate_close_request(), CloseAction::Prevent);
  EXPECT_FALSE(shell.is_main_window_visible());
  EXPECT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(inode_of(prefs_path()), written) << "the second close writes nothing";
  EXPECT_EQ(fs::last_write_time(prefs_path()), modified);
}

struct PrefsCase {
  const char* label;
  const char* content;
  bool notifies;
  bool warns;
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const PrefsCase& c, std::ostream* out) { *out << c.label; }

class FirstClosePrefsTest : public LifecycleTest, public ::testing::WithParamInterface<PrefsCase> {};

TEST_P(FirstClosePrefsTest, PrefsFileDecidesTheNotice) {
  const PrefsCase& c = GetParam();
  write_prefs(c.content);
  LogCapture logs;
  shell.simulate_close_request();
  EXPECT_EQ(shell.notifications().size(), c.notifies ? 1u : 0u);
  auto warnings = logs.find("read app-prefs failed; skipping first-close notice");
  EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
  if (c.warns) {
    EXPECT_EQ(warnings[0].field("error").rfind("parse app-prefs.json: ", 0), 0u) << warnings[0].field("error");
    EXPECT_EQ(read_file(prefs_path()), c.content) << "a damaged file is left as it is";
  } else {
    EXPECT_EQ(read_file(prefs_path()), c.notifies ? "{\n  \"first_close_notified\": true\n}" : c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstClosePrefsTest,
    ::testing::Values(PrefsCase{"empty_object", "{}", true, false},
                      PrefsCase{"unknown_keys_only", R"({"theme": "dark", "x": [1]})", true, false},
                      PrefsCase{"explicit_false", R"({"first_close_notified": false})", true, false},
                      PrefsCase{"already_notified", R"({"first_close_notified": true, "x": 1})", false, false},
                      PrefsCase{"string_value", R"({"first_close_notified": "true"})", false, true},
                      PrefsCase{"broken_json", R"({"first_close_notified": tru)", false, true},
                      PrefsCase{"duplicate_key", R"({"first_close_notified": false, "first_close_notified": false})",
                                false, true},
                      PrefsCase{"not_an_object", "[true]", false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A shell whose notifications or data directory fail.
class FailingShell : public HeadlessShell {
 public:
  bool notify_fails = false;
  bool data_dir_fails = false;
  Status notify(std::string_view title, std::string_view body) override {
    if (notify_fails) return fail(QuorvaneError::shell("notifications unavailable"));
    return HeadlessShell::notify(title, body);
  }
  Result<fs::path> app_data_dir() override {
    if (data_dir_fails) return fail(QuorvaneError::shell("no data dir"));
    return HeadlessShell::app_data_dir();
  }
};

TEST(FirstCloseFailureTest, FailedNotificationStillRecordsTheFlag) {
  IsolatedHome isolated;
  FailingShell shell;
  shell.notify_fails = true;
  maybe_notify_first_close(shell);
  EXPECT_EQ(read_file(isolated.app_data() / "app-prefs.json"), "{\n  \"first_close_notified\": true\n}");
}

TEST(FirstCloseFailureTest, UnresolvableDataDirOnlyWarns) {
  IsolatedHome isolated;
  LogCapture logs;
  FailingShell shell;
  shell.data_dir_fails = true;
  maybe_notify_first_close(shell);
  auto warnings = logs.find("app_data_dir unavailable; skipping first-close notice");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "shell error: no data dir");
  EXPECT_TRUE(shell.notifications().empty());
}

TEST(FirstCloseFailureTest, UnwritablePrefsWarnAfterTheNotification) {
  IsolatedHome isolated;
  // Reading finds no file, but the folder cannot be made: it is a link to nowhere.
  fs::create_directories(isolated.data);
  fs::create_directory_symlink(isolated.root / "gone" / "away", isolated.app_data());
  LogCapture logs;
  HeadlessShell shell;
  maybe_notify_first_close(shell);
  EXPECT_EQ(shell.notifications().size(), 1u);
  auto warnings = logs.find("persisting first_close_notified failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error").rfind("create prefs dir: ", 0), 0u) << warnings[0].field("error");
}

TEST_F(LifecycleTest, CloseWhileQuittingProceedsWithoutNotice) {
  quit = true;
  EXPECT_EQ(shell.simulate_close_request(), CloseAction::Proceed);
  EXPECT_FALSE(shell.has_main_window());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(fs::exists(prefs_path()));
}

TEST_F(LifecycleTest, TrayHasTwoItemsAndShowBringsTheWindowBack) {
  ASSERT_TRUE(build_tray(shell, &quit));
  EXPECT_EQ(shell.tray_tooltip(), "Quorvane");
  auto items = shell.tray_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].label, "Show Quorvane");
  EXPECT_EQ(items[1].id, "quit");
  EXPECT_EQ(items[1].label, "Quit Quorvane");

  struct Trigger {
    const char* label;
    std::function<void()> act;
    bool shows;
  };
  const Trigger triggers[] = {
      {"show item", [&] { shell.activate_tray_item("show"); }, true},
      {"left click released", [&] { shell.click_tray_icon(TrayIconEvent::LeftUp); }, true},
      {"left button pressed", [&] { shell.click_tray_icon(TrayIconEvent::LeftDown); }, false},
      {"right click", [&] { shell.click_tray_icon(TrayIconEvent::RightUp); }, false},
      {"double click", [&] { shell.click_tray_icon(TrayIconEvent::DoubleClick); }, false},
      {"unknown item", [&] { shell.activate_tray_item("Show"); }, false},
  };
  for (const auto& trigger : triggers) {
    shell.minimize_main_window();
    ASSERT_TRUE(shell.hide_main_window());
    trigger.act();
    EXPECT_EQ(shell.is_main_window_visible(), trigger.shows) << trigger.label;
    EXPECT_EQ(!shell.is_main_window_minimized(), trigger.shows) << trigger.label;
    EXPECT_EQ(shell.is_main_window_focused(), trigger.shows) << trigger.label;
  }
  EXPECT_FALSE(quit.load());
  EXPECT_EQ(shell.requested_exit_code(), std::nullopt);
}

TEST_F(LifecycleTest, QuitSetsTheFlagBeforeExitSoTheCloseIsNotIntercepted) {
  ASSERT_TRUE(build_tray(shell, &quit));
  shell.activate_tray_item("quit");
  EXPECT_TRUE(quit.load());
  EXPECT_EQ(shell.requested_exit_code(), 0);
  EXPECT_EQ(shell.run(), 0);
  EXPECT_FALSE(shell.has_main_window());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(fs::exists(prefs_path()));
}

TEST(TrayWithoutStateTest, QuitStillRequestsExit) {
  HeadlessShell shell;
  ASSERT_TRUE(build_tray(shell, nullptr));
  shell.activate_tray_item("quit");
  EXPECT_EQ(shell.requested_exit_code(), 0);
}

TEST(ShowMainWindowTest, WithoutTheWindowDoesNothingAndReportsNothing) {
  HeadlessShell shell;
  ASSERT_EQ(shell.simulate_close_request(), CloseAction::Proceed);
  LogCapture logs;
  show_main_window(shell);
  EXPECT_FALSE(shell.has_main_window());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quorvane::shell::lifecycle
