// The application's configuration record: one constant, fixed when the application is built,
// that the shell and start-up read.
//
// It holds the identity (name "Quorvane", version, package name, bundle identifier), the one
// window "main" (1280 x 800, at least 960 x 640), where the built user interface lies, the
// content-security policy the page is served under, the MCP server executable placed beside the
// application, the updater's settings and the page's one capability "main-window". Nothing here
// is read from disk or the environment at run time; the updater's manifest address and public
// key come from the build (QUORVANE_UPDATE_ENDPOINT, QUORVANE_UPDATE_PUBKEY) and are empty by
// default, in which case no update is ever checked.
//
// The capability grants the page only the shell services it uses: listening to events, ending that,
// and opening links; every other service (dialogs, notifications, processes, window changes, the
// updater) is refused. It holds the link scope: an address may be opened only when it matches
// "https://**", "http://**" or "mailto:**" ("**" matches any rest). The application's own commands
// are outside it: the desktop command table is their one list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // the page, from the built user interface
  std::string title;
  unsigned width = 0, height = 0;
  unsigned min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, transparent = false, always_on_top = false;
};

// One directive of a content-security policy and its sources, in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// The shell services a capability may grant, by name.
inline constexpr std::string_view kPermissionEventListen = "event:listen";
inline constexpr std::string_view kPermissionEventUnlisten = "event:unlisten";
inline constexpr std::string_view kPermissionOpenUrl = "opener:open-url";

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_pages_only = true;
  std::vector<std::string> permissions;  // the shell services granted, nothing else
  std::vector<std::string> link_scope;  // patterns of addresses the page may open
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;
  std::string frontend_dist;  // the built user interface, relative to the application's source
  std::string dev_url;
  WindowConfig window;
  std::vector<CspDirective> csp;
  std::string sidecar;  // the MCP server executable, relative to the application's folder
  UpdaterConfig updater;
  Capability capability;
};

// The record, built once on first use.
const AppConfig& app_config();

// The policy text sent with every HTML page: directives joined by "; ", sources by one blank.
std::string content_security_policy(const AppConfig& config);

// Whether a shell service may run for a call from this window and page: the capability must
// grant it, name the window, and (local pages only) the page must be the application's own.
bool service_permitted(const AppConfig& config, std::string_view window, bool local_page, std::string_view service);

// Whether the link scope lets the page open this address.
bool link_permitted(const AppConfig& config, std::string_view url);

}  // namespace quorvane::shell
