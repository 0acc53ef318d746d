#include "startup/api_server.h"

#include <fmt/format.h>

#include "api/routes.h"
#include "app/state.h"
#include "core/atomic_write.h"
#include "core/text_file.h"
#include "logging/log.h"
#include "manifest/manifest.h"

namespace quorvane::startup {

namespace {

void write_first_manifest(uint16_t port) {
  auto path = manifest::default_manifest_path();
  if (!path) {
    logging::warn("home dir unresolved; manifest.json not written (sidecars cannot discover)");
    return;
  }
  manifest::Manifest first = manifest::first_manifest(port);
  if (auto written = manifest::write_manifest(*path, first); !written) {
    logging::error("", {{"event", "manifest.write_failed"}, {"error", written.error().display()}, {"path", path->string()}});
    return;
  }
  logging::info("", {{"event", "manifest.written"}, {"port", port}, {"app_pid", first.app.pid}, {"path", path->string()}});
}

constexpr uint16_t kLowestRememberedPort = 1024;

void remember_port(const std::filesystem::path& port_file, uint16_t port) {
  if (auto written = core::atomic_write::atomic_write(port_file, std::to_string(port)); !written) {
    logging::warn("could not remember the API port; the next start may serve at another address (non-fatal)",
                  {{"error", written.error().display()}, {"path", port_file.string()}});
  }
}

}  // namespace

std::optional<uint16_t> read_remembered_port(const std::filesystem::path& port_file) {
  auto content = core::text_file::read_if_exists(port_file);
  if (!content || !*content) return std::nullopt;
  std::string_view text = core::text_file::trim_whitespace(**content);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < kLowestRememberedPort || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Result<api::server::BoundListener> bind_api_server(const std::optional<std::filesystem::path>& port_file) {
  const std::optional<uint16_t> remembered = port_file ? read_remembered_port(*port_file) : std::nullopt;
  if (remembered) {
    auto again = api::server::bind_loopback(*remembered);
    if (again) {
      logging::info("API server bound to its remembered port", {{"address", fmt::format("127.0.0.1:{}", again->port)}});
      write_first_manifest(again->port);
      return again;
    }
    logging::warn("remembered API port is taken; binding a new one (open pages must be opened again)",
                  {{"port", *remembered}, {"error", again.error().message()}});
  }
  auto listener = api::server::bind_loopback();
  if (!listener) return fail(listener.error());
  logging::info("API server bound to OS-assigned port", {{"address", fmt::format("127.0.0.1:{}", listener->port)}});
  if (port_file) remember_port(*port_file, listener->port);
  write_first_manifest(listener->port);
  return listener;
}

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(const app::StateHandle& state,
                                                                       std::vector<api::router::Family> extra,
                                                                       const std::optional<std::filesystem::path>& port_file) {
  auto listener = bind_api_server(port_file);
  if (!listener) {
    logging::error("API listener bind failed; aborting", {{"error", listener.error().message()}});
    return fail_other(listener.error().message());
  }
  // Stored before anything else, so every later step and desktop command sees the address.
  state->api_address.set(app::state::SocketAddress{"127.0.0.1", listener->port});

  // Connections are accepted first: the sync reads the main database, which the start-up
  // back-fill may hold for seconds on a large project, and the first manifest already names the
  // port.
  auto server = spawn_api_server(std::move(*listener), state, std::move(extra));
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("eager manifest sync at boot failed (non-fatal)", {{"error", synced.error().display()}});
  }
  return server;
}

std::unique_ptr<api::server::Server> spawn_api_server(api::server::BoundListener listener, app::StateHandle state,
                                                      std::vector<api::router::Family> extra) {
  api::App app = api::routes::build_router(std::move(state), std::move(extra));
  auto server = api::server::Server::start(std::move(listener), std::move(app));
  if (!server) {
    logging::error("could not convert the API listener for the async runtime; the API will not serve",
                   {{"error", server.error().display()}});
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace quorvane::startup
