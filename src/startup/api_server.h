// Start of the loopback HTTP API.
//
// bind_api_server binds a listener on 127.0.0.1 with an OS-assigned port, makes it
// non-blocking, logs "API server bound to OS-assigned port" and writes the run's first
// discovery manifest (a failed or impossible manifest write is only logged).
// bind_and_start_api_server binds, stores the address in AppState::api_address, starts serving
// the router with the `extra` families beside the route table (the desktop bridge and the page),
// then rewrites the manifest from the state (failure only warns); only a failed bind fails it. spawn_api_server serves the router on the listener; when the server cannot
// take the listener over, that is logged and the application runs on without an API (null).
// The API answers until the server is stopped or destroyed.
#pragma once

#include <memory>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "api/server.h"
#include "core/error.h"

namespace quorvane::startup {

Result<api::server::BoundListener> bind_api_server();

Result<std::unique_ptr<api::server::Server>> bind_and_start_api_server(const api::StateHandle& state,
                                                                       std::vector<api::router::Family> extra = {});

std::unique_ptr<api::server::Server> spawn_api_server(api::server::BoundListener listener, api::StateHandle state,
                                                      std::vector<api::router::Family> extra = {});

}  // namespace quorvane::startup
