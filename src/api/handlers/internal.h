// The internal active-project endpoints: GET answers {"active_project_id": id or null}; POST
// switches the active project and answers {"ok": true}, or 500 with the switch's error text
// whatever its kind (a switch failure is never the client's input problem).
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::internal {

Response get_active_project(const StateHandle& state, Request& request);
Response set_active_project(const StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::internal
