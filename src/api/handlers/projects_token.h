// Rotation of a project's MCP bearer token (user interface only).
//
// rotate stores a new 64-hex token (the old one is refused from that moment), then, with the
// main database released, rewrites the discovery manifest and re-installs every installed agent
// configuration with the current tokens. Neither of those can fail the rotation: a failure is
// logged and the answer is still 200 {"mcp_token": new token}. A missing project answers 404
// and changes nothing. No account check and no version event; the token never reaches a log.
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::projects_token {

Response rotate(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::projects_token
