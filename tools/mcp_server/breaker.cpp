#include "mcp_server/breaker.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::mcp_server {

struct Breaker::State {
  Probe probe;
  std::chrono::milliseconds probe_every;
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  bool stopping = false;
  uint16_t port = 0;  // the port whose call timed out
  bool probing = false;  // the prober runs (it clears this, under the mutex, as it ends)
  std::thread prober;

  void close_locked() { open = false; }

  // Runs while the breaker is open: asks the application until it answers.
  void run_probe() {
    std::unique_lock lock(mutex);
    while (open && !stopping) {
      wake.wait_for(lock, probe_every, [&] { return stopping || !open; });
      if (stopping || !open) break;
      const uint16_t asked = port;
      lock.unlock();
      const bool answered = probe(asked);
      lock.lock();
      if (answered && open && port == asked) {
        close_locked();
        logging::info("application answers again; tool calls resume", {{"port", asked}});
      }
    }
    probing = false;
  }
};

Breaker::Breaker(Probe probe, std::chrono::milliseconds probe_every) : state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
  state_->probe_every = probe_every;
}

Breaker::~Breaker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->prober.joinable()) state_->prober.join();
}

bool Breaker::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

AppCaller Breaker::guard(AppCaller caller) {
  return [state = state_, caller = std::move(caller)](const AppCall& call,
                                                      const CallContext& context) -> Result<sidecar::http_client::HttpResponse> {
    const bool resuming = context.hand_over && context.hand_over->in_flight;
    if (!resuming) {
      std::lock_guard lock(state->mutex);
      if (state->open && state->port == context.app_port) return fail(QuorvaneError::io(std::string(kNotAnsweringMessage)));
    }
    auto answer = caller(call, context);
    std::unique_lock lock(state->mutex);
    if (answer) {
      if (state->open) logging::info("application answers again; tool calls resume", {{"port", context.app_port}});
      state->close_locked();
    } else if (sidecar::http_client::timed_out(answer.error()) && !state->stopping) {
      const bool was_open = state->open;
      state->open = true;
      state->port = context.app_port;
      if (!was_open) {
        logging::warn("application did not answer a tool call; later calls fail at once until it answers",
                      {{"port", context.app_port}});
        // One prober at a time: one still running sees the breaker open again and goes on; one
        // that ended (it let go of the mutex as it did) is joined before the next starts.
        if (!state->probing) {
          if (state->prober.joinable()) state->prober.join();
          state->probing = true;
          state->prober = std::thread([state] { state->run_probe(); });
        }
      }
    }
    return answer;
  };
}

bool Breaker::health_probe(uint16_t port) {
  sidecar::http_client::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("http://127.0.0.1:{}/api/v1/health", port);
  request.timeout = kProbeTimeout;
  // Any answer at all: a frozen application answers nothing, not even a refusal.
  return sidecar::http_client::send(request).has_value();
}

}  // namespace quorvane::mcp_server
