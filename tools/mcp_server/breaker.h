// A frozen application (stopped by a signal, or hung) accepts connections and never answers, so
// every tool call would wait the whole kAppTimeout. The breaker wraps the application caller:
// after one call timed out it is open, and a call on that port answers at once with the error
// kNotAnsweringMessage (no request goes out) until the application answers again. Meanwhile a
// single thread of its own asks the application's health route every `probe_every`, each time
// waiting at most kProbeTimeout, and closes the breaker at the first answer. Any answer of a
// call closes it too, and a call on another port (the application restarted elsewhere) goes
// through. A call left in flight on a network thread, or resumed on a worker, passes through as
// it is. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mcp_server/tools.h"

namespace quorvane::mcp_server {

inline constexpr std::string_view kNotAnsweringMessage =
    "Quorvane did not answer its last tool call within 10 s (it may be frozen or overloaded), so this call was not "
    "sent; the tools work again as soon as Quorvane answers";
inline constexpr std::chrono::milliseconds kProbeTimeout{500};

class Breaker {
 public:
  // Whether the application on that port answered at all within kProbeTimeout.
  using Probe = std::function<bool(uint16_t port)>;

  explicit Breaker(Probe probe, std::chrono::milliseconds probe_every = std::chrono::seconds(1));
  ~Breaker();
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // `caller` behind the breaker.
  AppCaller guard(AppCaller caller);
  bool open() const;

  // GET http://127.0.0.1:{port}/api/v1/health got an answer, whatever its status, within
  // kProbeTimeout.
  static bool health_probe(uint16_t port);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::mcp_server
