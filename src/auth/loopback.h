// The one-shot listener on 127.0.0.1 that receives the sign-in provider's browser redirect.
//
// bind tries the given ports in order (the default ports 53682 to 53686 when none are given; 0
// lets the system pick) and serves plain HTTP there on threads of its own: GET (and HEAD)
// `/oauth/callback` answers a small page, another path 404, another method 405, a query that
// names code, state or error twice 400. The first callback's outcome is handed to the waiter
// exactly once and held until it waits: "Authorization failed: {error}" when the provider sent
// an error, "Callback missing code/state" when either is absent (an empty value counts as
// present), else the code and state. Later callbacks get a page and change nothing. The page
// says "Signed in" only for a code whose state is the one this sign-in sent, and "Sign-in
// failed, return to the application" for every other outcome. Nothing of a callback is logged.
//
// wait_for_code waits up to `limit` for the outcome ("Timed out waiting for OAuth callback";
// "OAuth callback channel closed" when the server ended without one; "Loopback already
// consumed" for a second wait), stops the server as soon as an outcome arrives, then fails with
// its error text, or with "OAuth state mismatch (possible CSRF)" for another state, or answers
// the code. Stopping closes the listening socket at once, so the port is free again; requests
// already arriving are answered. Releasing the listener stops it too and waits for its
// threads, so no listener outlives its sign-in. Every failure is of kind Auth.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::auth::loopback {

inline constexpr std::array<uint16_t, 5> kDefaultPorts = {53682, 53683, 53684, 53685, 53686};
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

struct CallbackResult {
  std::string code;
  std::string state;
};

class LoopbackListener {
 public:
  // `expected_state` chooses the page a callback gets; wait_for_code checks the state itself.
  static Result<std::shared_ptr<LoopbackListener>> bind(std::span<const uint16_t> ports, std::string expected_state);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/oauth/callback"
  std::string redirect_uri() const;
  Result<std::string> wait_for_code(std::chrono::milliseconds limit, std::string_view expected_state);

  struct Server;

 private:
  LoopbackListener(uint16_t port, std::unique_ptr<Server> server);

  uint16_t port_;
  std::unique_ptr<Server> server_;
};

}  // namespace quorvane::auth::loopback
