// Start of the loopback HTTP API.
//
// bind_api_server binds a listener on 127.0.0.1 with an OS-assigned port, makes it
// non-blocking, logs "API server bound to OS-assigned port" and writes the run's first
// discovery manifest (a failed or impossible manifest write is only logged).
// bind_and_start_api_server binds, stores the address in AppState::api_address, rewrites the
// manifest from the state (failure only warns) and starts serving the router on a thread of
// its own; only a failed bind fails it. The API answers until the returned ApiServer is
// stopped or destroyed, which closes the listener and waits for the serving thread.
#pragma once

#include <memory>
#include <system_error>

#include "api/http.h"
#include "api/state.h"
#include "error.h"

namespace quorvane::startup {

// A bound, non-blocking listening socket; closed when destroyed unless handed on.
class BoundListener {
 public:
  BoundListener(int fd, api::state::SocketAddress address) : fd_(fd), address_(std::move(address)) {}
  BoundListener(BoundListener&& other) noexcept;
  BoundListener& operator=(BoundListener&& other) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

  int fd() const { return fd_; }
  const api::state::SocketAddress& address() const { return address_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  api::state::SocketAddress address_;
};

// The serving thread of the HTTP API.
class ApiServer {
 public:
  class Impl;
  explicit ApiServer(std::unique_ptr<Impl> impl);
  ApiServer(ApiServer&&) noexcept;
  ApiServer& operator=(ApiServer&&) noexcept;
  ~ApiServer();

  // Stops accepting, ends the connections and joins the thread; idempotent.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

std::expected<BoundListener, std::error_code> bind_api_server();

Result<ApiServer> bind_and_start_api_server(const api::StateHandle& state);

// Serves the router on `listener` until stopped. A listener the server cannot take over is
// logged and the API does not serve; the application runs on.
ApiServer spawn_api_server(BoundListener listener, api::StateHandle state);

}  // namespace quorvane::startup
