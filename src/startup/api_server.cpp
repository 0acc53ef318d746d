#include "startup/api_server.h"

#include <algorithm>
#include <random>
#include <string_view>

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

// How many times the operating system is asked for a port before ports are drawn at random.
constexpr int kOsPicks = 200;
constexpr uint16_t kLowestDrawnPort = 1024;

std::optional<uint16_t> parse_port(std::string_view text) {
  text = core::text_file::trim_whitespace(text);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::set<uint16_t> read_history_logged(const std::filesystem::path& file) {
  auto content = core::text_file::read_if_exists(file);
  if (!content) {
    logging::warn("could not read the ports of earlier runs; this run's port may be one of them",
                  {{"error", content.error().display()}, {"path", file.string()}});
    return {};
  }
  std::set<uint16_t> ports;
  if (!*content) return ports;
  std::string_view rest = **content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto port = parse_port(rest.substr(0, end))) ports.insert(*port);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ports;
}

bool record_port(const std::filesystem::path& file, std::set<uint16_t> history, uint16_t port) {
  history.insert(port);
  std::string text;
  for (uint16_t earlier : history) text += fmt::format("{}\n", earlier);
  if (auto written = core::atomic_write::atomic_write(file, text); !written) {
    logging::warn("could not record this run's API port; a later run may serve at it again",
                  {{"error", written.error().display()}, {"path", file.string()}});
    return false;
  }
  return true;
}

// A listener on 127.0.0.1:`port` (0: the operating system's pick) whose [::1] twin is held too,
// unless `port` served an earlier run; none when either address is taken.
std::optional<api::server::BoundListener> bind_unused(uint16_t port, const std::set<uint16_t>& history) {
  auto listener = api::server::bind_loopback(port);
  if (!listener || history.contains(listener->port)) return std::nullopt;
  if (!api::server::hold_ipv6_loopback(*listener)) {
    logging::info("[::1] is taken at the API's candidate port; trying another",
                  {{"port", listener->port}});
    return std::nullopt;
  }
  return std::move(*listener);
}

Result<api::server::BoundListener> bind_fresh(const std::set<uint16_t>& history) {
  for (int pick = 0; pick < kOsPicks; ++pick) {
    if (auto listener = bind_unused(0, history)) return std::move(*listener);
  }
  // The operating system's range is used up by earlier runs (or taken): every other port that
  // no earlier run had, in a random order.
  std::vector<uint16_t> candidates;
  for (uint32_t port = kLowestDrawnPort; port <= 65535; ++port) {
    if (!history.contains(static_cast<uint16_t>(port))) candidates.push_back(static_cast<uint16_t>(port));
  }
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device{}()));
  for (uint16_t port : candidates) {
    if (auto listener = bind_unused(port, history)) return std::move(*listener);
  }
  return fail_other("no free loopback port is left that no earlier run of the application served at");
}

}  // namespace

std::set<uint16_t> read_port_history(const std::filesystem::path& history_file) {
  return read_history_logged(history_file);
}

Result<api::server::BoundListener> bind_api_server(const std::optional<std::filesystem::path>& history_file) {
  std::set<uint16_t> history;
  if (history_file) {
    history = read_history_logged(*history_file);
    const auto legacy = history_file->parent_path() / kLegacyApiPortFileName;
    for (uint16_t port : read_history_logged(legacy)) history.insert(port);
  }
  auto listener = bind_fresh(history);
  if (!listener) return fail(listener.error());
  if (history_file && record_port(*history_file, history, listener->port)) {
    std::error_code ignored;
    std::filesystem::remove(history_file->parent_path() / kLegacyApiPortFileName, ignored);
  }
  logging::info("API server bound to a port no earlier run served at",
                {{"address", fmt::format("127.0.0.1:{}", listener->port)},
                 {"ipv6_loopback_held", listener->ipv6_hold >= 0}});
  write_first_manifest(listener->port);
  return listener;
}

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(const app::StateHandle& state,
                                                                       std::vector<api::router::Family> extra,
                                                                       const std::optional<std::filesystem::path>& history_file) {
  auto listener = bind_api_server(history_file);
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
