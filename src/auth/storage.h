// The encrypted token store: the table `auth_token` of `auth.db`.
//
// Every token is stored encrypted with AES-256-GCM under the key of auth::keychain: a fresh
// 12-byte nonce per write in the `nonce` column, the ciphertext followed by the 16-byte tag in
// `encrypted_token` (so 16 bytes longer than the token's UTF-8 text), no associated data. Type,
// expiry and creation time are plain. store_token replaces the rows of a type with one new row
// (all in one transaction: a failed write leaves the old row in place); store_token_pair writes
// the session row and, when given, the refresh row as one transaction, so a reader never sees
// one without the other and a failure keeps the old pair. retrieve_token reads the newest row
// of a type (by created_at, then insertion order) and decrypts it: a nonce of another length
// fails "stored nonce has invalid length", a row that does not authenticate (another key,
// altered bytes, a blob shorter than the tag) "decryption failed: {}", a plaintext that is not
// UTF-8 "token is not valid UTF-8: {}"; such a row is left in place. clear_tokens deletes
// every row of every type. Database failures come back as Database errors.
//
// The functions take an open connection and the key and do no locking: callers hold the token
// database's mutex across a call (and across both calls of a pair).
//
// unix_secs_to_iso8601 writes the expiry texts: UTC "YYYY-MM-DDTHH:MM:SS.000Z", at least four
// year digits; texts of years up to 9999 compare as the instants they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/keychain.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::auth::storage {

// requires: auth lock.

inline constexpr std::string_view kSessionType = "session";
inline constexpr std::string_view kRefreshType = "refresh";

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The statements that prepare `auth.db`, each run as a batch of its own.
inline constexpr std::string_view kSchemaStatements[] = {
    "PRAGMA journal_mode=WAL;",
    "CREATE TABLE IF NOT EXISTS auth_token ( id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(8)))), "
    "token_type TEXT NOT NULL CHECK (token_type IN ('access', 'refresh', 'session')), "
    "encrypted_token BLOB NOT NULL, nonce BLOB NOT NULL, expires_at TEXT, "
    "created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) );",
    "PRAGMA user_version = 1;",
};

struct TokenData {
  std::string token;
  std::optional<std::string> expires_at;

  bool operator==(const TokenData&) const = default;
};

// The id of the new row.
Result<std::string> store_token(db::Connection& conn, std::string_view token_type, std::string_view token,
                                const std::optional<std::string>& expires_at, const keychain::Key& key);

// The session row, and the refresh row when one is given (without expiry); an absent refresh
// token leaves the stored refresh row as it is.
Status store_token_pair(db::Connection& conn, std::string_view session_token,
                        const std::optional<std::string>& session_expires_at,
                        const std::optional<std::string>& refresh_token, const keychain::Key& key);

Result<std::optional<TokenData>> retrieve_token(db::Connection& conn, std::string_view token_type,
                                                const keychain::Key& key);

Status clear_tokens(db::Connection& conn);

std::string unix_secs_to_iso8601(uint64_t secs);

}  // namespace quorvane::auth::storage
