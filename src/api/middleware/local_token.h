// The guard of the internal route family: admits a request only when its
// "X-Quorvane-Local-Token" header equals the application's local API token (compared in
// constant time); otherwise answers 401 {"error":"missing_or_invalid_local_token","message":…},
// the message naming the header and the token's file.
#pragma once

#include "api/http.h"

namespace quorvane::api::middleware::local_token {

Response require_local_token(const app::StateHandle& state, Request& request, const Next& next);

}  // namespace quorvane::api::middleware::local_token
