// Start of the loopback HTTP API.
//
// bind_api_server binds a listener on 127.0.0.1, holds [::1] at the same port where the system
// has IPv6 (so no one else can answer a browser that goes there for `localhost`), makes it
// non-blocking and writes the run's first discovery manifest (a failed or impossible manifest
// write is only logged). The page's origin lasts one run: with a history file, the port is one
// that no earlier run served at (the operating system's pick, taken again while it names an
// earlier run's port or its [::1] twin is taken), and it joins the history before anything is
// served, so a page, service worker or cache that another account planted on an earlier run's
// origin never sees this run's launch address. The file (kApiPortsFileName in the data
// directory) holds one decimal port a line, written atomically at 0600; the single port an
// earlier version remembered (kLegacyApiPortFileName) counts as history too. A history that
// cannot be read or written is logged and costs only that guarantee.
// bind_and_start_api_server binds, stores the address in AppState::api_address, starts serving
// the router with the `extra` families beside the route table (the desktop bridge and the page),
// then rewrites the manifest from the state (failure only warns); only a failed bind fails it.
// spawn_api_server serves the router on the listener; when the server cannot take the listener
// over, that is logged and the application runs on without an API (null).
// The API answers until the server is stopped or destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "core/error.h"

namespace quorvane::startup {

inline constexpr const char* kApiPortsFileName = "api-ports";
inline constexpr const char* kLegacyApiPortFileName = "api-port";

// The ports a history file names: every line that is a decimal number from 1 to 65535 (surrounding
// white space allowed); other lines are skipped. A missing file names none.
std::set<uint16_t> read_port_history(const std::filesystem::path& history_file);

Result<api::server::BoundListener> bind_api_server(
    const std::optional<std::filesystem::path>& history_file = std::nullopt);

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(
    const app::StateHandle& state, std::vector<api::router::Family> extra = {},
    const std::optional<std::filesystem::path>& history_file = std::nullopt);

std::unique_ptr<api::server::Server> spawn_api_server(api::server::BoundListener listener, app::StateHandle state,
                                                      std::vector<api::router::Family> extra = {});

}  // namespace quorvane::startup
