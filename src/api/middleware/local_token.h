// The guard of the internal route family and of the page's bridge: admits a request whose
// "X-Quorvane-Local-Token" header equals the application's local API token (compared in
// constant time), or, without that header, whose "X-Quorvane-Page-Session" header names a live
// session of the application's own page (app/page_sessions; the request then carries the
// PageSessionAdmitted extension and runs in the user's turn: its database locks go before
// those of other callers, db/shared_connection.h). Anything else answers 401
// {"error":"missing_or_invalid_local_token","message":…}, the message naming the header and the
// token's file.
#pragma once

#include <string_view>

#include "api/http.h"

namespace quorvane::api::middleware::local_token {

inline constexpr std::string_view kLocalTokenHeader = "X-Quorvane-Local-Token";
inline constexpr std::string_view kPageSessionHeader = "X-Quorvane-Page-Session";

// Marks a request admitted on a page session rather than on the local token itself.
struct PageSessionAdmitted {};

Response require_local_token(const app::StateHandle& state, Request& request, const Next& next);

}  // namespace quorvane::api::middleware::local_token
