// The guard of the agent route family: looks the "X-Quorvane-Project-Token" header up among
// the projects' MCP tokens and attaches the holder's id to the request as its ProjectScope;
// otherwise answers 401 {"error":"missing_project_token"} or {"error":"invalid_project_token"}.
#pragma once

#include <string>

#include "api/http.h"

namespace quorvane::api::middleware::project_token {

// The project an admitted agent request is confined to.
struct ProjectScope {
  std::string project_id;
};

Response require_project_token(const app::StateHandle& state, Request& request, const Next& next);

}  // namespace quorvane::api::middleware::project_token
