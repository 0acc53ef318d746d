// How the application's own page and the application prove to each other that they share the
// local token, so the page never sends the token itself, and sends its session only to the
// application that issued it. Proofs are hex(HMAC-SHA256(key, "<label>\n<origin>\n<value>")), the
// origin being the whole one the page was served from as its request names it: "http://" and the
// Host ("http://127.0.0.1:43167", "http://localhost:43167"), which the Host check has already
// held to a loopback name with the application's own port; without a Host,
// "http://127.0.0.1:<port>". A page reached through a relay at another address or port computes
// its proofs for the relay's origin, so the relay cannot pass the application's proofs on, nor
// the page's (a relay that keeps the page's Host must listen at a loopback address of the
// application's own port, which the application holds itself). Both routes are open to any caller, the page's bridge family's prefix.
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

// hex(HMAC-SHA256(key, "<label>\n<origin>\n<value>")).
std::string proof(std::string_view key, std::string_view label, std::string_view origin, std::string_view value);

// The origin a request names, as above.
std::string page_origin(const Request& request, uint16_t port);

Response challenge(const app::StateHandle& state, Request& request);
Response open(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::page_session
