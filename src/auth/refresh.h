// A usable session token for the code that calls the gateway with it.
//
// ensure_valid_token_with returns the stored session token while it has more than 120 seconds
// left (its expiry text strictly greater than that of now + 120; a token stored without expiry
// is returned as it is, never refreshed), and otherwise exchanges the stored refresh token at
// the provider's token endpoint (grant_type=refresh_token, refresh_token, client_id) first:
// - Refreshes run one at a time in the process (refresh_lock); a caller that waited re-reads
//   the session row and uses the token the refresh before it stored.
// - At most one attempt per 30 seconds: within the cooldown the current token is returned while
//   it has not expired, else Auth "RefreshUnavailable" (the tokens are intact; try later).
// - Success stores the new session token (expiry now + expires_in, none without expires_in)
//   and the new refresh token when one came, as one transaction.
// - A transient failure (no answer, an unreadable 2xx, 408, 429, 5xx) keeps every row and
//   returns the current token while it has not expired, else "RefreshUnavailable".
// - The provider refusing the grant (400 or 401), or no refresh row at all, deletes every row:
//   Auth "SessionExpired", the user has to sign in again.
// - Any other refusal (403, 404, 405: an address that is not the token endpoint) keeps every
//   row and returns the token endpoint's error: a misconfiguration never signs the user out.
// No database lock is held across the request; the refresh lock is. No token reaches a log.
//
// ensure_valid_token resolves the OAuth client id (Auth "OAuth client ID is not configured"
// without one) and the key (auth::keychain), then runs ensure_valid_token_with.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/keychain.h"
#include "auth/oauth.h"
#include "core/error.h"
#include "db/shared_connection.h"

namespace quorvane::auth::refresh {

inline constexpr uint64_t kEarlyRefreshSecs = 120;
inline constexpr uint64_t kCooldownSecs = 30;

inline constexpr std::string_view kSessionExpired = "SessionExpired";
inline constexpr std::string_view kRefreshUnavailable = "RefreshUnavailable";

// requires: no auth lock: it takes it itself.
Result<std::string> ensure_valid_token(db::SharedConnection& auth_db, std::string_view base);

Result<std::string> ensure_valid_token_with(std::string_view base, std::string_view client_id,
                                            db::SharedConnection& auth_db, const keychain::Key& key,
                                            const oauth::HttpClient& client = oauth::http_client());

// The process-wide lock that lets one refresh run at a time.
std::mutex& refresh_lock();

// Whole seconds since the Unix epoch; 0 for a time before it.
uint64_t secs_since_epoch(std::chrono::system_clock::time_point time);
uint64_t now_secs();

// Forgets the time of the last attempt, as a restart does.
void forget_last_attempt();

}  // namespace quorvane::auth::refresh
