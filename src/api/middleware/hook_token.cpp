#include "api/middleware/hook_token.h"

#include <openssl/crypto.h>

#include "api/hook_secret.h"
#include "app/state.h"

namespace quorvane::api::middleware::hook_token {

namespace {

Response hook_refusal() { return Response::json(401, nlohmann::json{{"error", "missing_or_invalid_hook_token"}}); }

}  // namespace

Response require_hook_token(const app::StateHandle& state, Request& request, const Next& next) {
  auto value = request.headers.get(hook_secret::kHookTokenHeader);
  const std::string& expected = state->hook_secret;
  if (!value || expected.empty() || value->size() != expected.size()) return hook_refusal();
  // Every byte is compared whatever the earlier ones held, so the time taken tells nothing.
  if (CRYPTO_memcmp(value->data(), expected.data(), expected.size()) != 0) return hook_refusal();
  return next(request);
}

}  // namespace quorvane::api::middleware::hook_token
