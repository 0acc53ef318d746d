// Start of the loopback HTTP API.
//
// bind_api_server binds a listener on 127.0.0.1, makes it non-blocking and writes the run's
// first discovery manifest (a failed or impossible manifest write is only logged). Without a
// port file the operating system picks the port. With one, the port it remembers is taken again
// when it is free, so a restart serves the page at the same origin and an open page, with
// everything it keeps in web storage, finds the application again; when that port is taken
// (or none is remembered) a fresh one is bound and remembered instead. The file
// (kApiPortFileName in the data directory) holds the decimal port and nothing else, written
// atomically at 0600; a file that cannot be read or written only costs the stable origin.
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
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "core/error.h"

namespace quorvane::startup {

inline constexpr const char* kApiPortFileName = "api-port";

// The port a port file remembers: a decimal number from 1024 to 65535 and nothing else
// (surrounding white space allowed); none otherwise.
std::optional<uint16_t> read_remembered_port(const std::filesystem::path& port_file);

Result<api::server::BoundListener> bind_api_server(const std::optional<std::filesystem::path>& port_file = std::nullopt);

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(
    const app::StateHandle& state, std::vector<api::router::Family> extra = {},
    const std::optional<std::filesystem::path>& port_file = std::nullopt);

std::unique_ptr<api::server::Server> spawn_api_server(api::server::BoundListener listener, app::StateHandle state,
                                                      std::vector<api::router::Family> extra = {});

}  // namespace quorvane::startup
