// The MCP server's health probe: one per successful start.
//
// poll_health asks GET `address` (no headers or body of its own, the answer's body unread) up
// to `health_attempts` times, waiting before each attempt: first `health_first_delay`, doubled
// after every failed attempt up to `health_max_delay`. A 2xx answer logs "sidecar health check
// passed", empties the restart record and sends the current status (the status stays as it
// is); a non-2xx answer or no answer is logged as a warning and retried. After the last failed
// attempt the status becomes failed "health check timed out" with the event message "Health
// check timed out"; the process is left alone. A probe whose start was superseded by a stop
// ends at once and changes nothing, so it never turns "stopped" into "failed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "supervisor/supervision.h"

namespace quorvane::supervisor {

// Runs on the calling thread until the probe ends.
void poll_health(const std::string& address, std::shared_ptr<Supervision> supervision, AppHandle app,
                 uint64_t generation);

}  // namespace quorvane::supervisor
