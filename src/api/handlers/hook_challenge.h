// POST /hook/challenge {"nonce": 64 lowercase hex}: the application proves to the hook client
// that it holds the user's hook secret before the client sends it anything of the agent's.
// Answers 200 {"proof": hook_secret::server_proof(secret, listening port, nonce)}; 400 "invalid
// nonce" for a nonce of another shape (the request layer's refusals before that). Open to any
// caller: the proof is good only for this port and this nonce, and says nothing of the secret.
// Cheap enough to answer on the network thread.
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::hook_challenge {

Response challenge(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::hook_challenge
