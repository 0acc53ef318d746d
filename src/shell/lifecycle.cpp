/*
 * Turns tray and close events into calls on the shell, keeping no state of its own. The quit flag
 * belongs to the caller and links the two paths: the tray's quit item sets it, and the close rule
 * reads it to choose between hiding and closing. Whether the notice was already given is read from
 * the preferences on each hidden close.
 */
#include "shell/lifecycle.h"

#include "shell/app_prefs.h"
#include "logging/log.h"

namespace quorvane::shell::lifecycle {

namespace {

constexpr std::string_view kNoticeTitle = "Quorvane is still running";
constexpr std::string_view kNoticeBody = "Quorvane is in the system tray. Right-click the tray icon to quit.";

}  // namespace

void show_main_window(shell::Shell& shell) {
  if (!shell.has_main_window()) return;
  (void)shell.unminimize_main_window();
  (void)shell.show_main_window();
  (void)shell.focus_main_window();
}

void maybe_notify_first_close(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) {
    logging::warn("app_data_dir unavailable; skipping first-close notice", {{"error", dir.error().display()}});
    return;
  }
  // Unreadable preferences end the call without a notice, and nothing is written over them.
  auto prefs = app_prefs::read_prefs(*dir);
  if (!prefs) {
    logging::warn("read app-prefs failed; skipping first-close notice", {{"error", prefs.error().display()}});
    return;
  }
  if (prefs->first_close_notified) return;
  (void)shell.notify(kNoticeTitle, kNoticeBody);
  // Set whatever notify returned, so a failed notification is not retried. If the write below
  // fails, the next hidden close shows the notice again.
  prefs->first_close_notified = true;
  if (auto written = app_prefs::write_prefs(*dir, *prefs); !written) {
    logging::warn("persisting first_close_notified failed", {{"error", written.error().display()}});
  }
}

shell::CloseAction on_close_requested(shell::Shell& shell, const std::atomic<bool>* quit_requested) {
  if (quit_requested && quit_requested->load()) return shell::CloseAction::Proceed;
  (void)shell.hide_main_window();
  maybe_notify_first_close(shell);
  return shell::CloseAction::Prevent;
}

Status build_tray(shell::Shell& shell, std::atomic<bool>* quit_requested) {
  shell::TraySpec spec;
  spec.tooltip = "Quorvane";
  spec.items = {{"show", "Show Quorvane"}, {"quit", "Quit Quorvane"}};
  // Both handlers hold the shell by reference and this one the raw flag pointer, so both objects
  // must outlive the tray.
  spec.on_menu = [&shell, quit_requested](std::string_view id) {
    if (id == "show") {
      show_main_window(shell);
    } else if (id == "quit") {
      if (quit_requested) quit_requested->store(true, std::memory_order_seq_cst);
      shell.request_exit(0);
    }
  };
  spec.on_icon = [&shell](shell::TrayIconEvent event) {
    if (event == shell::TrayIconEvent::LeftUp) show_main_window(shell);
  };
  return shell.build_tray(std::move(spec));
}

}  // namespace quorvane::shell::lifecycle
