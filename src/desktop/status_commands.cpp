#include "desktop/status_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/state.h"
#include "core/config.h"
#include "db/open.h"
#include "db/registry.h"
#include "logging/log.h"
#include "workflows/ipc.h"
#include "workflows/project_root.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& out, const HealthStatus& status) {
  out = nlohmann::ordered_json::object();
  out["auth_db_available"] = status.auth_db_available;
  out["clerk_configured"] = status.clerk_configured;
  out["gateway_configured"] = status.gateway_configured;
  out["registry_db_available"] = status.registry_db_available;
  out["sidecar_status"] = status.sidecar_status;
}

std::string path_text(const fs::path& path) {
  // Dumping with replacement turns every byte that is not UTF-8 into U+FFFD; reading the dump
  // back gives the text.
  const std::string quoted =
      nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

Result<std::string> get_api_base(const app::StateHandle& state) {
  logging::Span span("get_api_base");
  auto address = state->api_address.get();
  if (!address) return fail_other("API server has not bound yet");
  // An IPv6 host stands in brackets, as in any socket address's display form.
  const bool v6 = address->host.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}", address->host, address->port)
            : fmt::format("http://{}:{}", address->host, address->port);
}

std::string get_local_api_token(const app::StateHandle& state) { return state->local_api_token; }

HealthStatus get_health_status(const app::StateHandle& state, const SidecarControl& sidecar) {
  HealthStatus status;
  status.sidecar_status = sidecar.status_word ? sidecar.status_word() : "unknown";
  status.gateway_configured = state->gateway.has_value();
  status.auth_db_available = state->auth_db.has_value();
  status.registry_db_available = state->registry_db.has_value();
  status.clerk_configured = core::config::is_clerk_configured();
  return status;
}

Status stop_sidecar(const SidecarControl& sidecar) {
  logging::Span span("stop_sidecar");
  if (!sidecar.stop) return {};
  return sidecar.stop();
}

Result<std::vector<std::string>> set_project_path(const app::StateHandle& state, const std::string& project_id,
                                                  const std::string& path) {
  logging::Span span("set_project_path", {{"project_id", project_id}, {"path", path}});
  std::error_code ec;
  fs::path canonical = path.empty() ? fs::path() : fs::canonical(path, ec);
  if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail_other(fmt::format("Invalid project path: {}", ec.message()));
  // A project's folder is a folder: a file would be recorded as a root nothing can watch.
  if (!fs::is_directory(canonical, ec)) {
    return fail_other(
        fmt::format("Invalid project path: {}", std::make_error_code(std::errc::not_a_directory).message()));
  }
  const std::string canonical_text = path_text(canonical);

  // The application's registry; when it failed to open at start-up, one of our own.
  std::optional<db::Connection> own_registry;
  if (!state->registry_db) {
    auto db_path = db::registry::registry_db_path();
    if (!db_path) return fail(db_path.error());
    auto opened = db::open_registry(*db_path);
    if (!opened) return fail(opened.error());
    own_registry = std::move(*opened);
  }
  // The repository connection and the registry entry move together: every reader of the root
  // (hooks, installs, activation, scans, the topology) finds the new folder. A project without a
  // connection gets one, as the import's connect makes it, or the topology and the edge signals
  // would read no repository at all.
  auto changed = workflows::project_root::set_project_folder(*state, project_id, canonical_text, true,
                                                            own_registry ? &*own_registry : nullptr);
  if (!changed) return fail(changed.error());
  logging::info("project path set in registry", {{"path", canonical_text}});
  for (const auto& warning : changed->warnings) logging::warn("project folder", {{"warning", warning}});
  std::vector<std::string> notes;
  if (changed->changed) notes = workflows::ipc::project_folder_changed(state, project_id, changed->left);
  return notes;
}

void log_from_frontend(const std::string& level, const std::string& target, const std::string& message,
                       const std::optional<nlohmann::json>& fields) {
  std::string rendered;
  if (fields && !fields->is_null()) {
    rendered = fields->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  logging::Level chosen = logging::Level::Trace;
  if (level == "error") {
    chosen = logging::Level::Error;
  } else if (level == "warn") {
    chosen = logging::Level::Warn;
  } else if (level == "info") {
    chosen = logging::Level::Info;
  } else if (level == "debug") {
    chosen = logging::Level::Debug;
  }
  logging::emit("quorvane::frontend", chosen, message, {{"js_target", target}, {"fields", rendered}});
}

}  // namespace quorvane::desktop
