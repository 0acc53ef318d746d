// The guard of the hook routes: admits a request only when its "X-Quorvane-Hook-Token" header
// equals the user's hook secret (compared in constant time), which only a process running as
// the user can read; otherwise answers 401 {"error":"missing_or_invalid_hook_token"} before the
// body is looked at, so a refused call opens no session and does no work. An empty secret
// admits nobody.
#pragma once

#include "api/http.h"

namespace quorvane::api::middleware::hook_token {

Response require_hook_token(const app::StateHandle& state, Request& request, const Next& next);

}  // namespace quorvane::api::middleware::hook_token
