// The desktop shell as the application uses it: one interface, so start-up, the tray and the
// window handling run the same against the headless Linux implementation and test doubles.
//
// Operations: single instance with reveal; the application data directory; the main window (show,
// hide, unminimise, focus, visibility, close requests); a tray with a menu; desktop notifications;
// opening an address in the browser; folder and save-location dialogs (nothing chosen is an empty
// answer, not an error; a save dialog may offer file types); events for the user interface (a name
// and a JSON payload); updater registration; child processes with piped output; and the event loop
// (post, request_exit, run). Callbacks handed to the shell (close handler, tray handlers) run on
// the event-loop thread, the second-launch callback on a thread of the single-instance listener.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "shell/process.h"
#include "shell/single_instance.h"

namespace quorvane::shell {

// What a close request of the main window turns into.
enum class CloseAction { Proceed, Prevent };
using CloseHandler = std::function<CloseAction()>;

// Events of the tray icon itself (the menu reports item ids instead).
enum class TrayIconEvent { LeftDown, LeftUp, RightDown, RightUp, MiddleDown, MiddleUp, DoubleClick, Enter, Move, Leave };

struct TrayItem {
  std::string id;
  std::string label;
};

// A save dialog's file type: a label and the extensions it stands for ("zip", no dot).
struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Primary: this process runs the application on the data in `app_data_dir` and
  // `on_second_launch` is called whenever another launch wants the window. Secondary: another
  // process runs on that data and was asked to reveal its window; this launch should end.
  virtual Result<InstanceRole> claim_single_instance(const std::filesystem::path& app_data_dir,
                                                     std::function<void()> on_second_launch) = 0;

  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // The window labelled "main". Operations on a window that does not exist fail.
  virtual bool has_main_window() = 0;
  virtual bool is_main_window_visible() = 0;
  virtual Status unminimize_main_window() = 0;
  virtual Status show_main_window() = 0;
  virtual Status hide_main_window() = 0;
  virtual Status focus_main_window() = 0;
  // Decides each close request of the main window; without a handler the window closes.
  virtual void set_close_handler(CloseHandler handler) = 0;

  // Builds the tray once; the shell keeps it until the application exits.
  virtual Status build_tray(TraySpec spec) = 0;

  virtual Status notify(std::string_view title, std::string_view body) = 0;

  virtual Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) = 0;
  virtual Result<std::optional<std::filesystem::path>> pick_save_location(std::string_view title,
                                                                          std::string_view default_name,
                                                                          const std::vector<FileFilter>& filters) = 0;

  virtual Status emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;

  // Opens an address with the desktop's default handler (the browser, for http and https).
  virtual Status open_url(std::string_view url) = 0;

  // No update is ever offered unless a release manifest address is given.
  virtual Status register_updater(std::optional<std::string> manifest_url) = 0;

  virtual Result<std::unique_ptr<Child>> spawn(const SpawnRequest& request, ProcessEventHandler handler) = 0;

  // Runs `task` on the event-loop thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop with `code`; safe from any thread.
  virtual void request_exit(int code) = 0;
  // Runs the event loop until an exit is requested; returns the exit code.
  virtual int run() = 0;
};

}  // namespace quorvane::shell
