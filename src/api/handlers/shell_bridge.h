// The bridge through which the web user interface, served at the API's own origin, reaches the
// desktop commands and hears the application's events, and the serving of the page itself.
//
// Mounted beside the route table (so the Host check, CORS and request logging apply):
// - POST /__shell/invoke/:command (local-token guard): runs a permitted desktop command: 200 with
//   its result, 404 {"error":"Command {} not found"}, 400 {"error": text} for its rejection,
//   200 {"available": false, "reason"} when this machine lacks what it needs, 403 for
//   "get_local_api_token" on a page session.
// - POST /__shell/session/challenge and POST /__shell/session (unguarded): the page's session.
// - GET /__shell/events (same guard): the application's events as server-sent events.
// - GET /, /index.html and /assets/*file (unguarded): the built page's files; 404 outside them.
// Neither arguments, results nor event payloads are logged.
// How it does this, and why: NOTES.md beside this file ("Shell bridge").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "desktop/command_table.h"
#include "shell/event_bus.h"

namespace quorvane::api::handlers::shell_bridge {

struct BridgeOptions {
  std::shared_ptr<const desktop::CommandContext> commands;
  // The bus the shell publishes its events on; none: the events route is not mounted.
  std::shared_ptr<shell::EventBus> events;
  // The built user interface ("ui/dist"); none: the page routes are not mounted.
  std::optional<std::filesystem::path> ui_dist;
  std::chrono::milliseconds keep_alive{15'000};
};

std::vector<router::Family> families(BridgeOptions options);

// The address the window opens: the API's origin with the local token in the fragment
// ("http://127.0.0.1:<port>/#token=<token>"); fragments never reach a server or its logs.
std::string launch_url(const std::string& host, uint16_t port, const std::string& local_token);

}  // namespace quorvane::api::handlers::shell_bridge
