// The shell without a display: how the application runs on Linux, in CI and in tests.
//
// The data directory comes from shell::dirs; single instance locks the data folder (the
// `.quorvane` folder of the application data directory, where the databases live) and keeps
// its reveal socket in $XDG_RUNTIME_DIR, else beside the lock. The window is a state
// (present, visible, minimised, focused) and every change is a log line; so are the tray and
// notifications. Dialogs return the answers set with set_*_answer (nothing chosen by default).
// On a user's desktop (use_desktop) the window is the user's browser, opened on the page's launch
// address without putting it on a command line. Emitted events are logged with secret-looking
// members redacted.
// How it does this, and why: NOTES.md beside this file ("Headless shell").
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/event_bus.h"
#include "shell/shell.h"

namespace quorvane::shell {

struct DesktopOptions {
  bool graphical = false;    // DISPLAY or WAYLAND_DISPLAY
  bool open_page = true;     // showing the window opens the page in the browser
  std::filesystem::path opener_dir;  // where the forwarding file is written (private)
};

struct Notification {
  std::string title;
  std::string body;

  bool operator==(const Notification&) const = default;
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  Result<InstanceRole> claim_single_instance(const std::filesystem::path& app_data_dir,
                                             std::function<void()> on_second_launch) override;
  Result<std::filesystem::path> app_data_dir() override;
  bool has_main_window() override;
  bool is_main_window_visible() override;
  Status unminimize_main_window() override;
  Status show_main_window() override;
  Status hide_main_window() override;
  Status focus_main_window() override;
  void set_close_handler(CloseHandler handler) override;
  Status build_tray(TraySpec spec) override;
  Status notify(std::string_view title, std::string_view body) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;
  Result<std::optional<std::filesystem::path>> pick_save_location(std::string_view title,
                                                                  std::string_view default_name,
                                                                  const std::vector<FileFilter>& filters) override;
  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  // A test's stand-in browser when set; else xdg-open on a graphical desktop; else it fails.
  Status open_url(std::string_view url) override;
  Status register_updater(std::optional<std::string> manifest_url) override;
  Result<std::unique_ptr<Child>> spawn(const SpawnRequest& request, ProcessEventHandler handler) override;
  void post(std::function<void()> task) override;
  void request_exit(int code) override;
  // On exit the main window is closed through the close handler; the exit goes ahead whatever
  // the handler answers.
  int run() override;

  // On a user's desktop: the browser for the window and the desktop's dialogs.
  void use_desktop(DesktopOptions options);
  // The address showing the window opens.
  void set_page_address(std::string address);

  // Driving the shell.
  CloseAction simulate_close_request();
  void activate_tray_item(std::string_view id);
  void click_tray_icon(TrayIconEvent event);
  void trigger_tray_quit();
  void minimize_main_window();
  void set_folder_answer(std::optional<std::filesystem::path> answer);
  void set_save_answer(std::optional<std::filesystem::path> answer);
  void set_url_opener(std::function<Status(std::string_view url)> opener);

  // What happened.
  EventBus& events() { return events_; }
  std::vector<Notification> notifications() const;
  bool is_main_window_minimized() const;
  bool is_main_window_focused() const;
  bool has_tray() const;
  std::string tray_tooltip() const;
  std::vector<TrayItem> tray_items() const;
  std::optional<int> requested_exit_code() const;
  bool updater_registered() const;
  std::optional<std::string> updater_manifest_url() const;

 private:
  struct Window {
    bool present = true;
    bool visible = true;
    bool minimized = false;
    bool focused = true;
  };

  Status change_window(std::string_view message, const std::function<void(Window&)>& change);
  void open_page();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Window window_;
  CloseHandler close_handler_;
  std::optional<TraySpec> tray_;
  std::vector<Notification> notifications_;
  std::optional<std::filesystem::path> folder_answer_;
  std::optional<std::filesystem::path> save_answer_;
  bool folder_scripted_ = false;
  bool save_scripted_ = false;
  std::function<Status(std::string_view url)> url_opener_;
  std::optional<DesktopOptions> desktop_;
  std::string page_address_;
  std::optional<std::filesystem::path> opener_file_;
  bool updater_registered_ = false;
  std::optional<std::string> updater_manifest_url_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::unique_ptr<InstanceGuard> instance_guard_;
  EventBus events_;
};

}  // namespace quorvane::shell
