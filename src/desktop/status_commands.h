// The small desktop commands: the API's address and local token, health, stopping the MCP
// server, recording a project's folder, and the page's own log lines.
//
// get_api_base answers "http://127.0.0.1:<port>", or "API server has not bound yet" before the
// listener is bound. get_health_status answers exactly auth_db_available, clerk_configured (false
// for a placeholder sign-in address), gateway_configured, registry_db_available and sidecar_status,
// in that order. set_project_path resolves the path (absolute, links and dots resolved), refuses
// one that does not exist or is not a folder ("Invalid project path: {}", the registry not opened),
// then gives the project that folder everywhere its root is read (its repository connections, one
// made when it has none, so that the folder is the repository every feature reads, and its
// registry entry, as one change: see workflows::project_root::set_project_folder; the registry
// is the state's, or one opened for the call when the state has none); when that changed anything,
// the project's follow-ups run (workflows::ipc::project_folder_changed: manifest, watchers, installed agents),
// and it answers what the user must still do for the agents that followed the folder (an empty list
// when nothing).
// log_from_frontend writes one event of the application's log for the page, at the named level
// ("error", "warn", "info", "debug"; anything else trace) with the fields `js_target` and `fields`
// (compact JSON text, empty when absent or null); it never fails. The MCP server's supervisor is
// reached through SidecarControl. No command here logs a token.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

#include "app/state_handle.h"

namespace quorvane::desktop {

// The MCP server supervisor as the commands see it.
struct SidecarControl {
  // "stopped", "starting", "running", "failed" or "unknown".
  std::function<std::string()> status_word;
  // Stops the server process (none running is no failure).
  std::function<Status()> stop;
};

struct HealthStatus {
  bool auth_db_available = false;
  bool clerk_configured = false;
  bool gateway_configured = false;
  bool registry_db_available = false;
  std::string sidecar_status;
};
void to_json(nlohmann::ordered_json& out, const HealthStatus& status);

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

Result<std::string> get_api_base(const app::StateHandle& state);
std::string get_local_api_token(const app::StateHandle& state);
HealthStatus get_health_status(const app::StateHandle& state, const SidecarControl& sidecar);
Status stop_sidecar(const SidecarControl& sidecar);
Result<std::vector<std::string>> set_project_path(const app::StateHandle& state, const std::string& project_id,
                                                  const std::string& path);
void log_from_frontend(const std::string& level, const std::string& target, const std::string& message,
                       const std::optional<nlohmann::json>& fields);

}  // namespace quorvane::desktop
