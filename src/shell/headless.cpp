#include "shell/headless.h"

#include <cstdio>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "core/ascii.h"
#include "core/atomic_write.h"
#include "core/dirs.h"
#include "logging/log.h"
#include "shell/dialogs.h"
#include "shell/programs.h"

namespace quorvane::shell {

namespace {

QuorvaneError no_window() { return QuorvaneError::shell("window not found: main"); }

// Members whose names suggest a secret never reach the log; the user interface still gets the
// whole payload through the event bus.
bool secret_looking(std::string_view key) {
  const std::string lower = core::ascii::lower(key);
  for (std::string_view word : {"token", "secret", "password", "authorization", "cookie", "api_key", "apikey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

nlohmann::ordered_json redacted(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = secret_looking(key) ? nlohmann::ordered_json("[redacted]") : redacted(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(redacted(element));
    return out;
  }
  return value;
}

// A page that forwards the browser to `address` at once; the file stands in for the address
// on xdg-open's command line.
std::string forwarding_page(std::string_view address) {
  std::string escaped;
  for (char c : address) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Quorvane</title>\n</head>\n"
      "<body><p><a href=\"{0}\">Open Quorvane</a></p></body>\n</html>\n",
      escaped);
}

std::string_view icon_event_name(TrayIconEvent event) {
  switch (event) {
    case TrayIconEvent::LeftDown: return "left_down";
    case TrayIconEvent::LeftUp: return "left_up";
    case TrayIconEvent::RightDown: return "right_down";
    case TrayIconEvent::RightUp: return "right_up";
    case TrayIconEvent::MiddleDown: return "middle_down";
    case TrayIconEvent::MiddleUp: return "middle_up";
    case TrayIconEvent::DoubleClick: return "double_click";
    case TrayIconEvent::Enter: return "enter";
    case TrayIconEvent::Move: return "move";
    case TrayIconEvent::Leave: return "leave";
  }
  return "unknown";
}

}  // namespace

HeadlessShell::HeadlessShell() {
  // What start-up found wrong stays news for every page opened later, not only the first.
  events_.retain("db-corruption-detected", EventBus::Retention::All);
  events_.retain("hook-stale-paths", EventBus::Retention::Latest);
}

HeadlessShell::~HeadlessShell() {
  // The listener's callback may use this object; stop it before any member goes.
  instance_guard_.reset();
  if (opener_file_) {
    std::error_code ec;
    std::filesystem::remove(*opener_file_, ec);
  }
}

void HeadlessShell::use_desktop(DesktopOptions options) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(options);
}

void HeadlessShell::set_page_address(std::string address) {
  std::lock_guard lock(mutex_);
  page_address_ = std::move(address);
}

void HeadlessShell::open_page() {
  DesktopOptions options;
  std::string address;
  {
    std::lock_guard lock(mutex_);
    if (!desktop_ || page_address_.empty()) return;
    options = *desktop_;
    address = page_address_;
  }
  if (!options.graphical || !options.open_page) return;
  auto opener = find_program("xdg-open");
  if (!opener) {
    logging::warn("xdg-open not found; open the address printed at start-up in a browser");
    return;
  }
  const std::filesystem::path file = options.opener_dir / fmt::format("quorvane-open-{}.html", ::getpid());
  if (auto written = core::atomic_write::atomic_write(file, forwarding_page(address)); !written) {
    logging::warn("could not write the page-opening file", {{"error", written.error().display()}});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    opener_file_ = file;
  }
  if (auto started = start_detached(*opener, {file.string()}); !started) {
    logging::warn("could not open the page in the browser", {{"error", started.error().display()}});
    return;
  }
  logging::info("page opened in the browser", {{"opener", opener->string()}});
}

Result<InstanceRole> HeadlessShell::claim_single_instance(const std::filesystem::path& app_data_dir,
                                                          std::function<void()> on_second_launch) {
  auto page_address = [this]() -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    if (page_address_.empty()) return std::nullopt;
    return page_address_;
  };
  auto claim = shell::claim_single_instance(app_data_dir / ".quorvane", core::dirs::runtime_dir(), std::move(on_second_launch),
                                            std::move(page_address));
  if (!claim) return fail(claim.error());
  if (claim->role == InstanceRole::Primary) {
    std::lock_guard lock(mutex_);
    instance_guard_ = std::move(claim->guard);
  } else {
    // The launch ends here; the person who started it learns which process serves instead, and
    // where its page is (the address changes at every start, so this is how to find it again).
    if (claim->primary_pid) {
      fmt::print(stderr, "Quorvane is already running for this data folder (process {}).\n", *claim->primary_pid);
    } else {
      fmt::print(stderr, "Quorvane is already running for this data folder.\n");
    }
    if (claim->page_address) {
      std::fputs(fmt::format("Open Quorvane at {}\n", *claim->page_address).c_str(), stdout);
      std::fflush(stdout);
    }
  }
  return claim->role;
}

Result<std::filesystem::path> HeadlessShell::app_data_dir() {
  auto dir = core::dirs::app_data_dir();
  if (!dir) return fail(QuorvaneError::shell("could not determine the application data directory"));
  return *dir;
}

bool HeadlessShell::has_main_window() {
  std::lock_guard lock(mutex_);
  return window_.present;
}

bool HeadlessShell::is_main_window_visible() {
  std::lock_guard lock(mutex_);
  return window_.present && window_.visible;
}

Status HeadlessShell::change_window(std::string_view message, const std::function<void(Window&)>& change) {
  {
    std::lock_guard lock(mutex_);
    if (!window_.present) return fail(no_window());
    change(window_);
  }
  logging::info(message, {{"window", "main"}});
  return {};
}

Status HeadlessShell::unminimize_main_window() {
  return change_window("main window unminimized", [](Window& w) { w.minimized = false; });
}

Status HeadlessShell::show_main_window() {
  if (auto shown = change_window("main window shown", [](Window& w) { w.visible = true; }); !shown) return shown;
  open_page();
  return {};
}

Status HeadlessShell::hide_main_window() {
  return change_window("main window hidden", [](Window& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status HeadlessShell::focus_main_window() {
  return change_window("main window focused", [](Window& w) { w.focused = true; });
}

void HeadlessShell::minimize_main_window() {
  (void)change_window("main window minimized", [](Window& w) {
    w.minimized = true;
    w.focused = false;
  });
}

void HeadlessShell::set_close_handler(CloseHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

CloseAction HeadlessShell::simulate_close_request() {
  CloseHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!window_.present) return CloseAction::Proceed;
    handler = close_handler_;
  }
  // The handler runs unlocked: it hides the window or shows a notification through this shell.
  CloseAction action = handler ? handler() : CloseAction::Proceed;
  if (action == CloseAction::Proceed) {
    {
      std::lock_guard lock(mutex_);
      window_ = Window{false, false, false, false};
    }
    logging::info("main window closed", {{"window", "main"}});
  }
  return action;
}

Status HeadlessShell::build_tray(TraySpec spec) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : spec.items) items.push_back({{"id", item.id}, {"label", item.label}});
  {
    std::lock_guard lock(mutex_);
    if (tray_) return fail(QuorvaneError::shell("tray already built"));
    tray_ = std::move(spec);
  }
  logging::info("tray built", {{"tooltip", tray_tooltip()}, {"items", items}});
  return {};
}

void HeadlessShell::activate_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    handler = tray_->on_menu;
  }
  logging::info("tray menu item chosen", {{"item", std::string(id)}});
  if (handler) handler(id);
}

void HeadlessShell::click_tray_icon(TrayIconEvent event) {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    handler = tray_->on_icon;
  }
  logging::debug("tray icon event", {{"event", std::string(icon_event_name(event))}});
  if (handler) handler(event);
}

void HeadlessShell::trigger_tray_quit() {
  post([this] { activate_tray_item("quit"); });
}

Status HeadlessShell::notify(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(Notification{std::string(title), std::string(body)});
  }
  logging::info("notification shown", {{"title", std::string(title)}, {"body", std::string(body)}});
  return {};
}

Result<std::optional<std::filesystem::path>> HeadlessShell::pick_folder(std::string_view title) {
  std::optional<std::filesystem::path> answer;
  std::optional<DesktopOptions> desktop;
  {
    std::lock_guard lock(mutex_);
    answer = folder_answer_;
    if (!folder_scripted_) desktop = desktop_;
  }
  if (desktop) {
    auto dialog = desktop->graphical ? find_desktop_dialog() : std::nullopt;
    if (!dialog) {
      logging::info("no folder dialog on this desktop; the page offers its own");
      return fail(QuorvaneError::shell(std::string(kNoFolderDialog)));
    }
    auto chosen = run_dialog(*dialog, folder_dialog_args(dialog->kind, title));
    if (!chosen) {
      logging::warn("folder dialog failed", {{"error", chosen.error().display()}});
      return fail(chosen.error());
    }
    answer = std::move(*chosen);
  }
  logging::info("folder dialog answered", {{"title", std::string(title)}, {"chosen", answer.has_value()}});
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessShell::pick_save_location(std::string_view title,
                                                                               std::string_view default_name,
                                                                               const std::vector<FileFilter>& filters) {
  std::optional<std::filesystem::path> answer;
  std::optional<DesktopOptions> desktop;
  {
    std::lock_guard lock(mutex_);
    answer = save_answer_;
    if (!save_scripted_) desktop = desktop_;
  }
  if (desktop) {
    auto dialog = desktop->graphical ? find_desktop_dialog() : std::nullopt;
    if (!dialog) {
      auto target = download_target(default_name);
      if (!target) return fail(target.error());
      logging::info("no save dialog on this desktop; saving into the download folder", {{"path", target->string()}});
      return std::optional<std::filesystem::path>(std::move(*target));
    }
    auto chosen = run_dialog(*dialog, save_dialog_args(dialog->kind, title, default_name, filters));
    if (!chosen) {
      logging::warn("save dialog failed", {{"error", chosen.error().display()}});
      return fail(chosen.error());
    }
    answer = std::move(*chosen);
  }
  logging::info("save dialog answered", {{"title", std::string(title)},
                                         {"default_name", std::string(default_name)},
                                         {"chosen", answer.has_value()}});
  return answer;
}

void HeadlessShell::set_folder_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  folder_answer_ = std::move(answer);
  folder_scripted_ = true;
}

void HeadlessShell::set_save_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(answer);
  save_scripted_ = true;
}

void HeadlessShell::set_url_opener(std::function<Status(std::string_view url)> opener) {
  std::lock_guard lock(mutex_);
  url_opener_ = std::move(opener);
}

Status HeadlessShell::open_url(std::string_view url) {
  std::function<Status(std::string_view)> opener;
  bool graphical = false;
  {
    std::lock_guard lock(mutex_);
    opener = url_opener_;
    graphical = desktop_ && desktop_->graphical;
  }
  if (opener) return opener(url);
  if (!graphical) return fail(QuorvaneError::shell("no graphical session to open a browser in"));
  auto program = find_program("xdg-open");
  if (!program) return fail(QuorvaneError::shell("xdg-open not found"));
  return start_detached(*program, {std::string(url)});
}

Status HeadlessShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(QuorvaneError::serialization(error.what()));
  }
  logging::info("event emitted",
                {{"event", std::string(name)}, {"payload", redacted(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  events_.publish(std::string(name), std::move(text));
  return {};
}

Status HeadlessShell::register_updater(std::optional<std::string> manifest_url) {
  bool enabled = manifest_url.has_value() && !manifest_url->empty();
  {
    std::lock_guard lock(mutex_);
    updater_registered_ = true;
    updater_manifest_url_ = enabled ? std::move(manifest_url) : std::nullopt;
  }
  logging::info("updater registered", {{"enabled", enabled}});
  return {};
}

Result<std::unique_ptr<Child>> HeadlessShell::spawn(const SpawnRequest& request, ProcessEventHandler handler) {
  auto child = spawn_process(request, std::move(handler));
  if (!child) return fail(child.error());
  // The environment is not logged: it may carry tokens.
  logging::info("process spawned", {{"program", request.program.string()}, {"pid", (*child)->pid()}});
  return child;
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  logging::info("exit requested", {{"code", code}});
  wake_.notify_all();
}

int HeadlessShell::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_code_.has_value() || !tasks_.empty(); });
      if (exit_code_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Exiting closes the window; a handler that would keep it does not stop the exit.
  if (simulate_close_request() == CloseAction::Prevent) {
    std::lock_guard lock(mutex_);
    window_ = Window{false, false, false, false};
  }
  std::lock_guard lock(mutex_);
  return *exit_code_;
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

bool HeadlessShell::is_main_window_minimized() const {
  std::lock_guard lock(mutex_);
  return window_.minimized;
}

bool HeadlessShell::is_main_window_focused() const {
  std::lock_guard lock(mutex_);
  return window_.focused;
}

bool HeadlessShell::has_tray() const {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

std::string HeadlessShell::tray_tooltip() const {
  std::lock_guard lock(mutex_);
  return tray_ ? tray_->tooltip : std::string();
}

std::vector<TrayItem> HeadlessShell::tray_items() const {
  std::lock_guard lock(mutex_);
  return tray_ ? tray_->items : std::vector<TrayItem>();
}

std::optional<int> HeadlessShell::requested_exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::updater_registered() const {
  std::lock_guard lock(mutex_);
  return updater_registered_;
}

std::optional<std::string> HeadlessShell::updater_manifest_url() const {
  std::lock_guard lock(mutex_);
  return updater_manifest_url_;
}

}  // namespace quorvane::shell
