// The route table of the loopback API and the function that assembles it.
//
// Five parts: GET /api/v1/health (no guard); the internal family under /api/v1/internal behind the
// local-token guard; the agent family under /api/v1/mcp behind the project-token guard; the hook
// family at the root behind the hook-token guard (3 routes); POST /hook/challenge, where the
// application proves itself to the hook client (no guard). Each row names its handler as
// "<family>::<function>" below api::handlers; the route table's test pins every row.
#pragma once

#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/router.h"

namespace quorvane::api::routes {

inline constexpr std::string_view kInternalPrefix = "/api/v1/internal";
inline constexpr std::string_view kAgentPrefix = "/api/v1/mcp";

// 200 {"status":"ok"}.
Response health();

// A handler that answers 501 NOT_IMPLEMENTED naming the handler it stands in for.
Handler not_built(std::string_view handler_name);

// The families as mounted, guards included, before the router is built.
std::vector<router::Family> route_families();

// The whole application: every route, the guards, and the Host, CORS and request-logging
// layers, bound to the state. Called once at start-up; the result is immutable. `extra`
// families (the application's own pages and the desktop bridge, for instance) are mounted
// beside the table's, under the same layers; a clash with a table route is refused as a
// programming error.
App build_router(app::StateHandle state, std::vector<router::Family> extra = {});

}  // namespace quorvane::api::routes
