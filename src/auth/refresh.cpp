#include "auth/refresh.h"

#include <limits>
#include <optional>

#include "auth/storage.h"
#include "core/config.h"
#include "logging/log.h"

namespace quorvane::auth::refresh {

namespace {

using storage::TokenData;

uint64_t refresh_saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Expiry texts are fixed-width UTC, so plain text order is time order.
bool token_fresher_than(const TokenData& token, uint64_t secs) {
  return token.expires_at && *token.expires_at > storage::unix_secs_to_iso8601(secs);
}

std::mutex refresh_attempt_mutex;
std::optional<uint64_t> refresh_last_attempt;

Result<std::optional<TokenData>> read_token_row(db::SharedConnection& auth_db, std::string_view type,
                                          const keychain::Key& key) {
  auto conn = auth_db.lock();
  return storage::retrieve_token(*conn, type, key);
}

Result<std::string> clear_and_expire(db::SharedConnection& auth_db) {
  auto conn = auth_db.lock();
  if (auto cleared = storage::clear_tokens(*conn); !cleared) return fail(cleared.error());
  return fail(QuorvaneError::auth(std::string(kSessionExpired)));
}

// The current token while it has not expired, else the marker that asks to try later.
Result<std::string> current_or_unavailable(const TokenData& current) {
  if (token_fresher_than(current, now_secs())) return current.token;
  return fail(QuorvaneError::auth(std::string(kRefreshUnavailable)));
}

}  // namespace

std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

uint64_t secs_since_epoch(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

void forget_last_attempt() {
  std::lock_guard lock(refresh_attempt_mutex);
  refresh_last_attempt.reset();
}

Result<std::string> ensure_valid_token_with(std::string_view base, std::string_view client_id,
                                            db::SharedConnection& auth_db, const keychain::Key& key,
                                            const oauth::HttpClient& client) {
  // 1. The common case: a fresh token, without the refresh lock.
  {
    auto row = read_token_row(auth_db, storage::kSessionType, key);
    if (!row) return fail(row.error());
    if (!*row) return fail(QuorvaneError::auth("No session token stored"));
    const TokenData& session = **row;
    if (!session.expires_at) {
      logging::debug("session has no expires_at; skipping proactive refresh");
      return session.token;
    }
    if (token_fresher_than(session, refresh_saturating_add(now_secs(), kEarlyRefreshSecs))) {
      logging::debug("access token still valid, skipping refresh", {{"expires_at", *session.expires_at}});
      return session.token;
    }
    logging::debug("access token expiring soon, attempting refresh", {{"expires_at", *session.expires_at}});
  }

  // 2-3. One refresh at a time; whoever waited sees what the refresh before stored.
  std::lock_guard refreshing(refresh_lock());
  auto row = read_token_row(auth_db, storage::kSessionType, key);
  if (!row) return fail(row.error());
  if (!*row) return fail(QuorvaneError::auth("No session token stored"));
  const TokenData current = std::move(**row);
  if (!current.expires_at) return current.token;
  if (token_fresher_than(current, refresh_saturating_add(now_secs(), kEarlyRefreshSecs))) {
    logging::debug("token was refreshed by a concurrent caller; using it");
    return current.token;
  }

  // 4-5. The cooldown, then the attempt is recorded.
  {
    std::lock_guard lock(refresh_attempt_mutex);
    const uint64_t now = now_secs();
    if (refresh_last_attempt) {
      const uint64_t since = now > *refresh_last_attempt ? now - *refresh_last_attempt : 0;
      if (since < kCooldownSecs) {
        if (token_fresher_than(current, now)) {
          logging::debug("refresh cooldown active; current token still valid");
          return current.token;
        }
        logging::debug("refresh cooldown active but token expired; returning retryable error");
        return fail(QuorvaneError::auth(std::string(kRefreshUnavailable)));
      }
    }
    refresh_last_attempt = now;
  }

  // 6. Without a refresh token the session cannot be renewed.
  auto refresh_row = read_token_row(auth_db, storage::kRefreshType, key);
  if (!refresh_row) return fail(refresh_row.error());
  if (!*refresh_row) return clear_and_expire(auth_db);

  // 7. The request, holding no database lock.
  auto answer = oauth::post_token_with(client, base,
                                       {{"grant_type", "refresh_token"},
                                        {"refresh_token", (*refresh_row)->token},
                                        {"client_id", std::string(client_id)}});
  if (answer) {
    // 8. The new pair, as one write.
    std::optional<std::string> expires_at;
    if (answer->expires_in) {
      const uint64_t lifetime = *answer->expires_in < 0 ? 0 : static_cast<uint64_t>(*answer->expires_in);
      expires_at = storage::unix_secs_to_iso8601(refresh_saturating_add(now_secs(), lifetime));
    }
    auto conn = auth_db.lock();
    if (auto stored = storage::store_token_pair(*conn, answer->access_token, expires_at, answer->refresh_token, key);
        !stored) {
      return fail(stored.error());
    }
    logging::info("access token refreshed via OAuth refresh_token grant");
    return std::move(answer->access_token);
  }

  const oauth::TokenError& error = answer.error();
  if (error.transient) {
    // 9. Try again later; nothing is lost.
    logging::warn("transient token refresh failure; keeping tokens", {{"error", error.message}});
    return current_or_unavailable(current);
  }
  if (error.status && (*error.status == 400 || *error.status == 401)) {
    // 10. The provider refused the grant itself: the session is over.
    logging::warn("refresh token rejected by endpoint, clearing tokens", {{"error", error.message}});
    return clear_and_expire(auth_db);
  }
  // Any other refusal says the address is not a token endpoint that knows us; the tokens may
  // well be good, and signing the user out would not mend the configuration.
  logging::warn("token endpoint refused the refresh request; keeping tokens", {{"error", error.message}});
  return fail(error.into_error());
}

Result<std::string> ensure_valid_token(db::SharedConnection& auth_db, std::string_view base) {
  auto client_id = core::config::clerk_oauth_client_id();
  if (!client_id) return fail(QuorvaneError::auth("OAuth client ID is not configured"));
  auto key = keychain::get_or_create_key();
  if (!key) return fail(key.error());
  return ensure_valid_token_with(base, *client_id, auth_db, *key);
}

}  // namespace quorvane::auth::refresh
