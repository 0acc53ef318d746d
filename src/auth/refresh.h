// A usable session token for the code that calls the gateway with it.
//
// ensure_valid_token_with returns the stored session token while it has more than 120 s left,
// else refreshes it first (one refresh at a time in the process, at most one attempt per 30 s).
// Failures: Auth "RefreshUnavailable" (tokens intact; try later); Auth "SessionExpired" when the
// provider refuses the grant or there is no refresh row (every row deleted); the token
// endpoint's error for any other refusal. ensure_valid_token resolves the client id (Auth "OAuth
// client ID is not configured") and the key first. No token reaches a log.
// How it does this, and why: NOTES.md beside this file ("Token refresh").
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
