// The internal active-project endpoints: GET answers {"active_project_id": id or null}; POST
// switches the active project and answers {"ok": true}. A project the switch cannot find
// answers 404, one without a folder or whose folder is gone 400 (with what to do); any other
// failure 500 with the switch's error text, whatever words it holds.
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::internal {

Response get_active_project(const app::StateHandle& state, Request& request);
Response set_active_project(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::internal
