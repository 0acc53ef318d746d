// How the application's own page and the application prove to each other that they share the
// local token, so the page never sends the token itself, and sends its session only to the
// application that issued it. Proofs are hex(HMAC-SHA256(key, "<label>\n<port>\n<value>")), the
// port being the one the application listens on (a page reached through another port cannot
// pass a proof on). Both routes are open to any caller, the page's bridge family's prefix.
//
// POST /__shell/session/challenge {"nonce": 64 lowercase hex, "session"?: 64 lowercase hex}
//   without "session": 200 {"proof": proof(local token, "quorvane-page-server", nonce),
//   "challenge": a fresh challenge of app/page_sessions};
//   with "session" (the SHA-256 of a session, as sha256_hex): 200 {"proof": proof(that session,
//   "quorvane-page-session", nonce)} for a live session, else 401
//   {"error":"unknown_page_session",…}.
// POST /__shell/session {"challenge": 64 hex, "proof": proof(local token, "quorvane-page-client",
//   challenge)}: a challenge taken once, fresh, with the right proof answers 200
//   {"session": a new session}; anything else 401 {"error":"invalid_page_proof",…} (the
//   challenge is used up either way).
// Both: 400 "invalid nonce" / "invalid session" / "invalid challenge" / "invalid proof" for a
// value of another shape (the request layer's refusals before that); 503 before the listener is
// bound. Cheap enough to answer on the network thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::page_session {

inline constexpr std::string_view kChallengePath = "/__shell/session/challenge";
inline constexpr std::string_view kSessionPath = "/__shell/session";

// hex(HMAC-SHA256(key, "<label>\n<port>\n<value>")).
std::string proof(std::string_view key, std::string_view label, uint16_t port, std::string_view value);

Response challenge(const app::StateHandle& state, Request& request);
Response open(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::page_session
