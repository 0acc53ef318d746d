/*
 * Turns token texts into encrypted rows of auth_token and back. A write runs from seal_token into
 * a savepoint that deletes the old rows and inserts the new one; a read takes the newest row and
 * passes its blob and nonce to open_sealed_token. The two directions must agree on the blob's
 * layout, with the tag behind the ciphertext. Nothing is kept between calls: connection and key
 * come from the caller.
 */
#include "auth/storage.h"

#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text_file.h"
#include "db/savepoint.h"

namespace quorvane::auth::storage {

namespace {

using TokenCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter travels with the pointer, so every early return frees the context. Creation can give
// null, which both users test before their first cipher call.
TokenCipherContext new_token_cipher_context() { return TokenCipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

struct SealedToken {
  std::string ciphertext_and_tag;
  std::string nonce;
};

// GCM adds no padding, so a token of 5 bytes gives a blob of 21: ciphertext in bytes 0 to 4, tag
// in 5 to 20.
Result<SealedToken> seal_token(std::string_view token, const keychain::Key& key) {
  auto refused = [](std::string_view why) { return fail(QuorvaneError::auth(fmt::format("encryption failed: {}", why))); };
  // OpenSSL and SQLite take lengths as int. The 64 spare bytes leave room for the tag, so the
  // blob's size still fits when store_token casts it.
  if (token.size() > static_cast<std::size_t>(INT_MAX - 64)) return refused("the token is too long for the cipher");
  SealedToken sealed;
  sealed.nonce.resize(kNonceBytes);
  // A nonce used twice under one key breaks GCM, so a failed draw ends the write instead of going
  // on with the zeros that resize left.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(sealed.nonce.data()), static_cast<int>(kNonceBytes)) != 1) {
    return refused("the random source failed");
  }
  TokenCipherContext ctx = new_token_cipher_context();
  std::string out(token.size() + kTagBytes, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, final_written = 0;
  // The order is fixed: cipher, nonce length, then key and nonce, which is read with the length in
  // force. The tag can be fetched only after EVP_EncryptFinal_ex. The chain stops at the first
  // step that fails.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(sealed.nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out_bytes, &written, reinterpret_cast<const unsigned char*>(token.data()),
                        static_cast<int>(token.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out_bytes + token.size()) != 1) {
    return refused("the cipher refused the input");
  }
  sealed.ciphertext_and_tag = std::move(out);
  return sealed;
}

Result<std::string> open_sealed_token(std::string_view blob, std::string_view nonce, const keychain::Key& key) {
  // The cipher's own failure says nothing more; neither may we (no oracle for the bytes).
  auto refused = [] { return fail(QuorvaneError::auth("decryption failed: authentication failed")); };
  if (nonce.size() != kNonceBytes) return fail(QuorvaneError::auth("stored nonce has invalid length"));
  // A blob of exactly 16 bytes passes as all tag and no ciphertext; a shorter one would make the
  // subtraction below wrap round.
  if (blob.size() < kTagBytes || blob.size() > static_cast<std::size_t>(INT_MAX)) return refused();
  const std::size_t length = blob.size() - kTagBytes;
  // OpenSSL takes the tag through a non-const pointer, so it gets a copy.
  std::string tag(blob.substr(length));
  std::string plain(length, '\0');
  TokenCipherContext ctx = new_token_cipher_context();
  int written = 0, final_written = 0;
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
  // EVP_DecryptUpdate fills plain before anything is authenticated, so its bytes must not be used
  // until EVP_DecryptFinal_ex succeeds. The tag has to be set before that last call.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain_bytes, &written, reinterpret_cast<const unsigned char*>(blob.data()),
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      // The tag is checked here, in constant time.
      EVP_DecryptFinal_ex(ctx.get(), plain_bytes + written, &final_written) != 1) {
    return refused();
  }
  // Authentication shows only that the bytes were sealed under this key, and seal_token accepts
  // any bytes, so the encoding is checked separately.
  if (!core::text_file::is_valid_utf8(plain)) {
    return fail(QuorvaneError::auth("token is not valid UTF-8: invalid utf-8 sequence"));
  }
  return plain;
}

// Runs `body` inside a savepoint: all of its writes, or none. A savepoint opened outside a
// transaction is one, so callers get the same guarantee inside or outside their own.
template <typename Body>
Status token_atomically(db::Connection& conn, std::string_view name, Body&& body) {
  return db::savepoint::in_savepoint(conn, name, [&]() -> Status { return body(); });
}

// The view points into SQLite's memory and holds only until the statement is stepped, reset or
// finalized. NULL and a zero-length blob both become an empty view, which open_sealed_token
// refuses by its length.
std::string_view token_column_bytes(const db::Statement& stmt, int index) {
  const void* data = sqlite3_column_blob(stmt.get(), index);
  int size = sqlite3_column_bytes(stmt.get(), index);
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

Result<std::string> store_token(db::Connection& conn, std::string_view token_type, std::string_view token,
                                const std::optional<std::string>& expires_at, const keychain::Key& key) {
  // Sealing comes before the savepoint, so a cipher failure touches no row.
  auto sealed = seal_token(token, key);
  if (!sealed) return fail(sealed.error());
  std::string id;
  Status stored = token_atomically(conn, "store_token", [&]() -> Status {
    // The table has no unique rule on token_type, so without this delete the older rows would pile
    // up.
    if (auto deleted = conn.execute("DELETE FROM auth_token WHERE token_type = ?1", token_type); !deleted) return deleted;
    // The id is drawn here and not left to the column's default because the caller gets it back.
    auto fresh = conn.query_optional_text("SELECT lower(hex(randomblob(8)))");
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail(QuorvaneError::database("no id for the token row"));
    id = std::move(**fresh);
    auto insert = conn.prepare(
        "INSERT INTO auth_token (id, token_type, encrypted_token, nonce, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return fail(insert.error());
    if (auto bound = insert->bind_all(id, token_type); !bound) return bound;
    sqlite3_stmt* raw = insert->get();
    const auto& blob = sealed->ciphertext_and_tag;
    const auto& nonce = sealed->nonce;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call.
    int rc = sqlite3_bind_blob(raw, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob(raw, 4, nonce.data(), static_cast<int>(nonce.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(db::sqlite_error(conn.get(), rc));
    if (auto bound = insert->bind(5, expires_at); !bound) return bound;
    return insert->run();
  });
  if (!stored) return fail(stored.error());
  return id;
}

Status store_token_pair(db::Connection& conn, std::string_view session_token,
                        const std::optional<std::string>& session_expires_at,
                        const std::optional<std::string>& refresh_token, const keychain::Key& key) {
  // Each store_token opens a savepoint nested in this one, so its row becomes final only when this
  // one succeeds.
  return token_atomically(conn, "store_token_pair", [&]() -> Status {
    if (auto stored = store_token(conn, kSessionType, session_token, session_expires_at, key); !stored) {
      return fail(stored.error());
    }
    // OAuth lets a server answer a refresh without a new refresh token; the old one then stays in
    // use.
    if (!refresh_token) return {};
    if (auto stored = store_token(conn, kRefreshType, *refresh_token, std::nullopt, key); !stored) {
      return fail(stored.error());
    }
    return {};
  });
}

Result<std::optional<TokenData>> retrieve_token(db::Connection& conn, std::string_view token_type,
                                                const keychain::Key& key) {
  // created_at defaults to text in milliseconds, so two rows can tie; rowid then picks the later
  // insert.
  auto stmt = conn.prepare(
      "SELECT encrypted_token, nonce, expires_at FROM auth_token WHERE token_type = ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, token_type); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<TokenData>();
  auto expires_at = stmt->optional_text(2);
  if (!expires_at) return fail(expires_at.error());
  auto token = open_sealed_token(token_column_bytes(*stmt, 0), token_column_bytes(*stmt, 1), key);
  if (!token) return fail(token.error());
  return std::optional<TokenData>(TokenData{std::move(*token), std::move(*expires_at)});
}

Status clear_tokens(db::Connection& conn) { return conn.exec("DELETE FROM auth_token"); }

std::string unix_secs_to_iso8601(uint64_t secs) {
  const uint64_t days = secs / 86400;
  const uint64_t of_day = secs % 86400;
  // Days to a civil date of the proleptic Gregorian calendar, counted from 0000-03-01 so that
  // the leap day ends each 400-year era; unsigned throughout, so every input fits.
  const uint64_t z = days + 719468;
  // An era is 400 years, or 146097 days. For 2000-02-29, days is 11016 and z 730484, so era is 4
  // and doe 146096, the last day of its era.
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  // The corrections remove leap days before the division: (146096 - 100 + 4 - 1) / 365 = 399.
  // Without the last term it would be 400, a year outside the era.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
  // The example's doy of 365 gives mp 11 and day 365 - 337 + 1 = 29.
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February of the next calendar year, hence the extra 1 below: 399
  // + 1600 + 1 = 2000.
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", year, month, day, of_day / 3600, of_day % 3600 / 60,
                     of_day % 60);
}

}  // namespace quorvane::auth::storage
