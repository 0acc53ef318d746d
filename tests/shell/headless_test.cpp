#include "shell/headless.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace quorvane::shell {
namespace {

using testing::LogCapture;

TEST(HeadlessShellTest, WindowChangesAreStateAndLogLines) {
  LogCapture logs;
  HeadlessShell shell;
  EXPECT_TRUE(shell.is_main_window_visible());
  shell.minimize_main_window();
  ASSERT_TRUE(shell.hide_main_window());
  EXPECT_FALSE(shell.is_main_window_visible());
  ASSERT_TRUE(shell.unminimize_main_window());
  ASSERT_TRUE(shell.show_main_window());
  ASSERT_TRUE(shell.focus_main_window());
  EXPECT_TRUE(shell.is_main_window_visible());
  EXPECT_FALSE(shell.is_main_window_minimized());
  EXPECT_TRUE(shell.is_main_window_focused());
  for (const char* line : {"main window minimized", "main window hidden", "main window unminimized",
                           "main window shown", "main window focused"}) {
    EXPECT_EQ(logs.find(line).size(), 1u) << line;
  }
}

TEST(HeadlessShellTest, CloseRequestFollowsTheHandler) {
  HeadlessShell shell;
  int asked = 0;
  CloseAction answer = CloseAction::Prevent;
  shell.set_close_handler([&] {
    ++asked;
    return answer;
  });
  EXPECT_EQ(shell.simulate_close_request(), CloseAction::Prevent);
  EXPECT_TRUE(shell.has_main_window());

  answer = CloseAction::Proceed;
  EXPECT_EQ(shell.simulate_close_request(), CloseAction::Proceed);
  EXPECT_FALSE(shell.has_main_window());
  EXPECT_EQ(asked, 2);
  // A closed window is gone: operations on it fail, a further close asks no one.
  EXPECT_FALSE(shell.show_main_window());
  EXPECT_FALSE(shell.is_main_window_visible());
  shell.simulate_close_request();
  EXPECT_EQ(asked, 2);
}

TEST(HeadlessShellTest, EventsAreLoggedRedactedAndPublishedWhole) {
  LogCapture logs;
  HeadlessShell shell;
  nlohmann::ordered_json payload = {{"database", "registry.db"},
                                    {"nested", {{"refresh_token", "r-123"}, {"items", {{{"Authorization", "b"}}}}}},
                                    {"local_token", "abc"}};
  ASSERT_TRUE(shell.emit("db-corruption-detected", payload));

  auto events = shell.events().events_after(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "db-corruption-detected");
  EXPECT_EQ(events[0].payload, payload.dump());

  auto logged = logs.find("event emitted");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("event"), "db-corruption-detected");
  std::string text = logged[0].field("payload");
  EXPECT_NE(text.find("registry.db"), std::string::npos);
  for (const char* secret : {"r-123", "abc", "\"b\""}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(HeadlessShellTest, DialogsAnswerWhatTheTestSet) {
  HeadlessShell shell;
  EXPECT_EQ(*shell.pick_folder("Choose project"), std::nullopt);
  EXPECT_EQ(*shell.pick_save_location("Export logs", "logs.zip", {}), std::nullopt);
  shell.set_folder_answer("/work/project");
  shell.set_save_answer("/tmp/out.zip");
  EXPECT_EQ(*shell.pick_folder("Choose project"), std::filesystem::path("/work/project"));
  EXPECT_EQ(*shell.pick_save_location("Export logs", "logs.zip", {}), std::filesystem::path("/tmp/out.zip"));
}

TEST(HeadlessShellTest, TrayIsBuiltOnceAndDrivenByItsHandlers) {
  HeadlessShell shell;
  shell.activate_tray_item("show");  // nothing to drive yet
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  ASSERT_TRUE(shell.build_tray({"tip", {{"a", "A"}}, [&](std::string_view id) { chosen.emplace_back(id); },
                                [&](TrayIconEvent e) { clicks.push_back(e); }}));
  auto again = shell.build_tray({"tip", {}, {}, {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Shell);
  shell.activate_tray_item("a");
  shell.click_tray_icon(TrayIconEvent::RightUp);
  EXPECT_EQ(chosen, (std::vector<std::string>{"a"}));
  EXPECT_EQ(clicks, (std::vector<TrayIconEvent>{TrayIconEvent::RightUp}));
  EXPECT_EQ(shell.tray_tooltip(), "tip");
}

TEST(HeadlessShellTest, RunExecutesPostedTasksUntilExitAndClosesTheWindow) {
  HeadlessShell shell;
  int closes = 0;
  shell.set_close_handler([&] {
    ++closes;
    return CloseAction::Prevent;  // an exit is not held back by the handler
  });
  std::vector<int> order;
  shell.post([&] { order.push_back(1); });
  shell.post([&] {
    order.push_back(2);
    shell.request_exit(7);
  });
  shell.post([&] { order.push_back(3); });
  EXPECT_EQ(shell.run(), 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(shell.has_main_window());
}

TEST(HeadlessShellTest, TrayQuitCanBeTriggeredFromAnotherThread) {
  HeadlessShell shell;
  std::thread::id handler_thread;
  ASSERT_TRUE(shell.build_tray({"tip", {{"quit", "Quit"}},
                                [&](std::string_view id) {
                                  handler_thread = std::this_thread::get_id();
                                  if (id == "quit") shell.request_exit(0);
                                },
                                {}}));
  std::thread signal_thread([&] { shell.trigger_tray_quit(); });
  EXPECT_EQ(shell.run(), 0);
  signal_thread.join();
  EXPECT_EQ(handler_thread, std::this_thread::get_id()) << "tray handlers run on the loop thread";
}

TEST(HeadlessShellTest, UpdaterIsEnabledOnlyWithAManifestAddress) {
  for (auto [url, enabled] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false}, {"", false},
                              {"https://updates.example/latest.json", true}}) {
    LogCapture logs;
    HeadlessShell shell;
    ASSERT_TRUE(shell.register_updater(url));
    EXPECT_TRUE(shell.updater_registered());
    EXPECT_EQ(shell.updater_manifest_url().has_value(), enabled);
    ASSERT_EQ(logs.find("updater registered").size(), 1u);
    EXPECT_EQ(logs.find("updater registered")[0].field("enabled"), enabled ? "true" : "false");
  }
}

TEST(HeadlessShellTest, SpawnLogsProgramButNotEnvironment) {
  LogCapture logs;
  HeadlessShell shell;
  auto child = shell.spawn({"/bin/true", {}, {{"QUORVANE_LOCAL_TOKEN", "secret-value"}}}, [](const ProcessEvent&) {});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for(std::chrono::seconds(10)));
  auto spawned = logs.find("process spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].field("program"), "/bin/true");
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) EXPECT_EQ(field.value.dump().find("secret-value"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::shell
