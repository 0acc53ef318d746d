#include "startup/api_server.h"

#include <fmt/format.h>

#include "api/routes.h"
#include "api/state.h"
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

}  // namespace

Result<api::server::BoundListener> bind_api_server() {
  auto listener = api::server::bind_loopback();
  if (!listener) return fail(listener.error());
  logging::info("API server bound to OS-assigned port", {{"address", fmt::format("127.0.0.1:{}", listener->port)}});
  write_first_manifest(listener->port);
  return listener;
}

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(const api::StateHandle& state,
                                                                       std::vector<api::router::Family> extra) {
  auto listener = bind_api_server();
  if (!listener) {
    logging::error("API listener bind failed; aborting", {{"error", listener.error().message()}});
    return fail_other(listener.error().message());
  }
  // Stored before anything else, so every later step and desktop command sees the address.
  state->api_address.set(api::state::SocketAddress{"127.0.0.1", listener->port});

  // Connections are accepted first: the sync reads the main database, which the start-up
  // back-fill may hold for seconds on a large project, and the first manifest already names the
  // port.
  auto server = spawn_api_server(std::move(*listener), state, std::move(extra));
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("eager manifest sync at boot failed (non-fatal)", {{"error", synced.error().display()}});
  }
  return server;
}

std::unique_ptr<api::server::Server> spawn_api_server(api::server::BoundListener listener, api::StateHandle state,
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
