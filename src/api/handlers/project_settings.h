// The project's settings switch, report_hook_enabled, for the user interface (by path id) and
// for an agent (always the project of its token; no path or body can name another).
//
// GET answers {"report_hook_enabled": bool}; PUT takes the same body, stores the value with a
// fresh updated_at and answers the value it was given. Both answer 404 "project not found: {id}"
// for a missing project and write nothing then. No account check, version event, index, mirror
// or digest: the switch is a setting, not governance data.
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::project_settings {

struct SetProjectSettingsBody {
  bool report_hook_enabled = false;

  template <typename R>
  void read(R& r) {
    r.required("report_hook_enabled", report_hook_enabled);
  }
};

Response get_settings(const app::StateHandle& state, Request& request);
Response set_settings(const app::StateHandle& state, Request& request);
Response get_settings_mcp(const app::StateHandle& state, Request& request);
Response set_settings_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::project_settings
