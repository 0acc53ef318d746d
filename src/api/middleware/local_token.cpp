#include "api/middleware/local_token.h"

#include <openssl/crypto.h>

#include "app/state.h"
#include "db/shared_connection.h"

namespace quorvane::api::middleware::local_token {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The code stays what the page reads; the message tells a person calling the API by hand which
// header is wanted (an "Authorization: Bearer" header is a sign-in session's, never this token).
Response refusal() {
  return Response::json(401, nlohmann::ordered_json{
                                 {"error", "missing_or_invalid_local_token"},
                                 {"message", "send the local token (~/.quorvane/local-api.token) in the "
                                             "X-Quorvane-Local-Token header"}});
}

}  // namespace

Response require_local_token(const app::StateHandle& state, Request& request, const Next& next) {
  auto value = request.headers.get(kLocalTokenHeader);
  if (!value) {
    // The page's session: good for this run of the application only.
    auto session = request.headers.get(kPageSessionHeader);
    if (!session || !state->page_sessions.admits(*session)) return refusal();
    request.set_extension(PageSessionAdmitted{});
    // A person waits on the page's requests: the database locks they take go before those of
    // agents, scripts and background work.
    db::UserTurn turn;
    return next(request);
  }
  if (!visible_ascii_or_tab(*value)) return refusal();
  const std::string& expected = state->local_api_token;
  if (value->size() != expected.size()) return refusal();
  // CRYPTO_memcmp looks at every byte whatever the earlier ones held, so the time taken does
  // not tell how much of a guess was right.
  if (CRYPTO_memcmp(value->data(), expected.data(), expected.size()) != 0) return refusal();
  return next(request);
}

}  // namespace quorvane::api::middleware::local_token
