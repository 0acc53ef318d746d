/*
 * Probes a freshly started server over HTTP until it answers, its start is superseded or the
 * attempts run out. Each probe carries the generation of its start, and the shared supervision
 * tells whether that is still current.
 */
#include "supervisor/health.h"

#include <algorithm>

#include "logging/log.h"
#include "sidecar/http_client.h"

namespace quorvane::supervisor {

namespace {
constexpr std::string_view kTarget = "quorvane::sidecar";
}

void poll_health(const std::string& address, std::shared_ptr<Supervision> supervision, AppHandle app,
                 uint64_t generation) {
  // The reference stays valid because this call holds its own share of the supervision.
  const SidecarTimings& timings = supervision->timings;
  auto delay = timings.health_first_delay;
  for (uint32_t attempt = 1; attempt <= timings.health_attempts; ++attempt) {
    if (!supervision->wait_while_current(generation, delay)) return;
    sidecar::http_client::HttpRequest request;
    request.url = address;
    request.timeout = timings.health_request_timeout;
    auto answer = sidecar::http_client::send(request);
    // A stop can arrive while the request blocks, so currency is checked again before an answer
    // may touch the restart record.
    if (!supervision->is_current(generation)) return;
    if (answer && answer->status >= 200 && answer->status <= 299) {
      logging::emit(kTarget, logging::Level::Info, "sidecar health check passed", {{"attempt", attempt}});
      supervision->clear_restarts();
      emit_sidecar_event(app, *supervision, std::nullopt, false);
      return;
    }
    if (answer) {
      logging::emit(kTarget, logging::Level::Warn, "sidecar health check returned non-200",
                    {{"attempt", attempt}, {"status", answer->status}});
    } else {
      logging::emit(kTarget, logging::Level::Warn, "sidecar health check attempt failed",
                    {{"attempt", attempt}, {"error", answer.error().display()}});
    }
    // With a first delay of 1 s and a maximum of 5 s, the waits are 1, 2, 4, 5, 5 s; the first
    // delay itself is not capped.
    delay = std::min(delay * 2, timings.health_max_delay);
  }
  logging::emit(kTarget, logging::Level::Error, "sidecar health checks exhausted");
  // Reached without any request when `health_attempts` is 0.
  supervision->transition(generation, SidecarStatus::failed("health check timed out"), app,
                          SidecarStatusEvent{"failed", "Health check timed out", 0, false});
}

}  // namespace quorvane::supervisor
