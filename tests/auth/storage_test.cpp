/*
 * Checks how tokens are kept encrypted in the auth_token table: a blob of AES-256-GCM ciphertext
 * followed by its 16-byte tag, with the 12-byte nonce in a column of its own. The storage
 * functions are set against raw SQL and Node's crypto module, so the row format is confirmed by a
 * second implementation and not only by a round trip. Other tests spoil rows or make writes fail,
 * and check that what was stored is still there. The formatting of expiry times is tested
 * separately at the end.
 */
#include "auth/storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include <re2/re2.h>

#include "support/temp_dir.h"
#include "support/token_store.h"

namespace quorvane::auth::storage {
namespace {

using testing::filled_key;
using testing::token_rows;

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned char, because where char is signed a byte from 0x80 up would be negative and
  // the shift would index in front of the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped and empty input gives an empty
  // string. stoi throws on text that is not hex, such as "zz".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string key_hex(const keychain::Key& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Runs a Node.js one-liner (Node's own AES-GCM) and answers what it printed.
std::string run_node(const std::string& script, const std::vector<std::string>& args) {
  // The shell sees the script between single quotes, so the script itself must not contain any;
  // that is why the scripts below use double quotes throughout.
  std::string command = "node -e '" + script + "'";
  for (const auto& arg : args) command += " " + arg;  // hex digits only
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty string here means that the command could not be started at all.
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// What another program that follows the row format writes: ciphertext and tag of `plain_hex`.
std::string node_seal(const keychain::Key& key, const std::string& nonce, const std::string& plain_hex) {
  // With -e there is no script path in process.argv, so the arguments start at index 1. The tag is
  // appended to the ciphertext, as the storage code expects it.
  const std::string script =
      "const c=require(\"crypto\");const [k,n,p]=process.argv.slice(1);"
      "const e=c.createCipheriv(\"aes-256-gcm\",Buffer.from(k,\"hex\"),Buffer.from(n,\"hex\"));"
      "process.stdout.write(Buffer.concat([e.update(Buffer.from(p,\"hex\")),e.final(),e.getAuthTag()]).toString(\"hex\"))";
  // An empty plaintext has to be passed as a quoted empty argument, or the shell would drop it and
  // leave p undefined.
  return from_hex(run_node(script, {key_hex(key), to_hex(nonce), plain_hex.empty() ? "\"\"" : plain_hex}));
}

std::string node_open(const keychain::Key& key, const std::string& nonce, const std::string& blob) {
  // The last 16 bytes are split off as the tag. If the tag does not fit, final() throws before
  // anything is written, so the output is empty instead of wrong text.
  const std::string script =
      "const c=require(\"crypto\");const [k,n,b]=process.argv.slice(1);const x=Buffer.from(b,\"hex\");"
      "const d=c.createDecipheriv(\"aes-256-gcm\",Buffer.from(k,\"hex\"),Buffer.from(n,\"hex\"));"
      "d.setAuthTag(x.subarray(x.length-16));"
      "process.stdout.write(Buffer.concat([d.update(x.subarray(0,x.length-16)),d.final()]).toString(\"utf8\"))";
  return run_node(script, {key_hex(key), to_hex(nonce), to_hex(blob)});
}

struct StoredRow {
  std::string id;
  std::string blob;
  std::string nonce;
  std::optional<std::string> expires_at;
};

// Returns the columns as they are stored, without decrypting, in the order in which the rows were
// inserted.
std::vector<StoredRow> rows_of(db::Connection& conn, const std::string& type) {
  auto stmt = conn.prepare("SELECT id, encrypted_token, nonce, expires_at FROM auth_token WHERE token_type = ?1 ORDER BY rowid");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(1, type));
  std::vector<StoredRow> out;
  while (*stmt->step()) {
    // Copied by length, since ciphertext and nonce may contain zero bytes, and copied at once,
    // since SQLite's pointer does not outlast the next step.
    auto bytes = [&](int i) {
      return std::string(static_cast<const char*>(sqlite3_column_blob(stmt->get(), i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), i)));
    };
    out.push_back({*stmt->text(0), bytes(1), bytes(2), *stmt->optional_text(3)});
  }
  return out;
}

// Bypasses the storage code, so a type can get several rows or a malformed one. The id, and
// created_at when none is given, are not in the statement and are left to the table's definition.
// A failed ASSERT returns from this helper only, and the calling test goes on.
void insert_raw(db::Connection& conn, const std::string& type, const std::string& blob, const std::string& nonce,
                const std::optional<std::string>& created_at = std::nullopt) {
  auto stmt = conn.prepare(created_at ? "INSERT INTO auth_token (token_type, encrypted_token, nonce, created_at) VALUES (?1, ?2, ?3, ?4)"
                                      : "INSERT INTO auth_token (token_type, encrypted_token, nonce) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, type));
  ASSERT_EQ(sqlite3_bind_blob(stmt->get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_blob(stmt->get(), 3, nonce.data(), static_cast<int>(nonce.size()), SQLITE_TRANSIENT), SQLITE_OK);
  if (created_at) {
    ASSERT_TRUE(stmt->bind(4, *created_at));
  }
  ASSERT_TRUE(stmt->run());
}

class TokenStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Depends on `dir` and is therefore declared after it, so that the connection is destroyed
  // before the directory.
  db::Connection conn = testing::open_token_db(dir / "auth.db");
  const keychain::Key key = filled_key(7);
};

TEST_F(TokenStoreTest, StoredTokenIsEncryptedAndReadsBack) {
  auto id = store_token(conn, kSessionType, "abc", std::nullopt, key);
  ASSERT_TRUE(id) << id.error();
  auto rows = rows_of(conn, "session");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, *id);
  EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{16}")) << *id;
  // GCM adds no padding: 3 bytes of "abc" and a 16-byte tag make 19.
  EXPECT_EQ(rows[0].blob.size(), 19u);
  EXPECT_EQ(rows[0].nonce.size(), 12u);
  EXPECT_EQ(rows[0].blob.find("abc"), std::string::npos);
  EXPECT_EQ(rows[0].expires_at, std::nullopt);
  EXPECT_EQ(retrieve_token(conn, kSessionType, key).value(), std::optional<TokenData>(TokenData{"abc", std::nullopt}));

  // An empty token is a value like others: its row exists and reads back as an empty string, not
  // as absent.
  ASSERT_TRUE(store_token(conn, kRefreshType, "", "2025-03-01T00:00:00.000Z", key));
  auto refresh = rows_of(conn, "refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].blob.size(), 16u);  // the tag alone
  EXPECT_EQ(retrieve_token(conn, kRefreshType, key).value(),
            std::optional<TokenData>(TokenData{"", "2025-03-01T00:00:00.000Z"}));
}

TEST_F(TokenStoreTest, StoringReplacesOnlyItsOwnTypeWithAFreshNonce) {
  ASSERT_TRUE(store_token(conn, kRefreshType, "r1", std::nullopt, key));
  ASSERT_TRUE(store_token(conn, kSessionType, "same", std::nullopt, key));
  const StoredRow first = rows_of(conn, "session").at(0);
  ASSERT_TRUE(store_token(conn, kSessionType, "same", std::nullopt, key));
  auto session = rows_of(conn, "session");
  ASSERT_EQ(session.size(), 1u);
  // Text and key are the same as before, so only a new nonce can make the blob differ. Reusing a
  // nonce under one GCM key would show how the encrypted texts relate to each other.
  EXPECT_NE(session[0].nonce, first.nonce);
  EXPECT_NE(session[0].blob, first.blob);
  ASSERT_TRUE(store_token(conn, kSessionType, "second", std::nullopt, key));
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value().token, "second");
  EXPECT_EQ(retrieve_token(conn, kRefreshType, key)->value().token, "r1");

  ASSERT_TRUE(clear_tokens(conn));
  // The first two types had rows until the clear, and "access" had none. All three must give an
  // empty value and not an error.
  for (auto type : {kSessionType, kRefreshType, std::string_view("access")}) {
    auto none = retrieve_token(conn, type, key);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt) << type;
  }
}

TEST_F(TokenStoreTest, NewestRowOfATypeWins) {
  const std::string nonce(12, 'n');
  // The row with the later created_at goes in first, so choosing by insertion order alone would
  // give the wrong token. The third row further down ties on created_at, and there the last one
  // inserted wins.
  insert_raw(conn, "session", node_seal(key, nonce, to_hex("later")), nonce, "2025-01-02T00:00:00.000Z");
  insert_raw(conn, "session", node_seal(key, nonce, to_hex("earlier")), nonce, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value().token, "later");
  insert_raw(conn, "session", node_seal(key, nonce, to_hex("same time, inserted last")), nonce, "2025-01-02T00:00:00.000Z");
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value().token, "same time, inserted last");
}

TEST_F(TokenStoreTest, RowsOfTheSameFormatFromAnotherProgramReadBothWays) {
  // Twelve ASCII characters, used directly as the 12 nonce bytes.
  const std::string nonce = "0123456789ab";
  insert_raw(conn, "session", node_seal(key, nonce, to_hex("tok-from-elsewhere")), nonce);
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value().token, "tok-from-elsewhere");

  // The opposite direction: Node has to open what the storage code sealed.
  ASSERT_TRUE(store_token(conn, kRefreshType, "tok-from-here", std::nullopt, key));
  const StoredRow row = rows_of(conn, "refresh").at(0);
  EXPECT_EQ(node_open(key, row.nonce, row.blob), "tok-from-here");
}

TEST_F(TokenStoreTest, UnreadableRowsFailAndStay) {
  const std::string nonce(12, 'x');
  const std::string good = node_seal(key, nonce, to_hex("secret"));
  std::string altered = good;
  // Flips a single bit of the first ciphertext byte, which is enough for the tag not to fit.
  altered[0] = static_cast<char>(altered[0] ^ 1);
  struct Case {
    const char* label;
    std::string blob;
    std::string nonce;
    keychain::Key read_key;
    std::string error;
  };
  // The first four cases share one message, so the error does not tell a wrong key from a damaged
  // row. The nonce of 11 bytes is reported by its length. The last row decrypts correctly and
  // fails only afterwards, because FF cannot occur in UTF-8.
  const Case cases[] = {
      {"another key", good, nonce, filled_key(8), "auth error: decryption failed: authentication failed"},
      {"altered ciphertext", altered, nonce, key, "auth error: decryption failed: authentication failed"},
      {"another nonce", good, std::string(12, 'y'), key, "auth error: decryption failed: authentication failed"},
      {"blob shorter than the tag", std::string(10, 'b'), nonce, key, "auth error: decryption failed: authentication failed"},
      {"nonce of 11 bytes", good, std::string(11, 'x'), key, "auth error: stored nonce has invalid length"},
      {"plaintext not UTF-8", node_seal(key, nonce, "fffe41"), nonce, key,
       "auth error: token is not valid UTF-8: invalid utf-8 sequence"},
  };
  for (const Case& c : cases) {
    // insert_raw adds rows without replacing any, so the table is emptied to make the count of 1
    // below exact.
    ASSERT_TRUE(conn.exec("DELETE FROM auth_token"));
    insert_raw(conn, "session", c.blob, c.nonce);
    auto read = retrieve_token(conn, kSessionType, c.read_key);
    ASSERT_FALSE(read) << c.label;
    EXPECT_EQ(read.error().display(), c.error) << c.label;
    EXPECT_EQ(token_rows(conn, "session"), 1) << c.label;
  }
}

// A write that fails half-way must not cost the user the token they had.
TEST_F(TokenStoreTest, FailedWritesKeepTheStoredTokens) {
  ASSERT_TRUE(store_token_pair(conn, "old-session", "2030-01-01T00:00:00.000Z", "old-refresh", key));
  // Makes only inserts of refresh rows fail, and only on this connection. Session rows are still
  // accepted, so a pair can fail with one half already written.
  ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER refuse_refresh BEFORE INSERT ON auth_token WHEN NEW.token_type = 'refresh' "
                        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));

  auto single = store_token(conn, kRefreshType, "new-refresh", std::nullopt, key);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), ErrorKind::Database);
  // Storing replaces the row of its type, so the old one must survive when the insert of the new
  // one is refused.
  EXPECT_EQ(retrieve_token(conn, kRefreshType, key)->value().token, "old-refresh");

  auto pair = store_token_pair(conn, "new-session", std::nullopt, "new-refresh", key);
  ASSERT_FALSE(pair);
  // The trigger does not object to the session row, so finding the old one shows that the pair is
  // written as a whole or not at all.
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value(),
            (TokenData{"old-session", "2030-01-01T00:00:00.000Z"}));
  EXPECT_EQ(retrieve_token(conn, kRefreshType, key)->value().token, "old-refresh");
  // RAISE(ABORT) undoes its own statement but leaves a surrounding transaction open. Autocommit
  // being on shows that the failed store also ended its transaction.
  EXPECT_TRUE(conn.autocommit());

  // Without a refresh token the pair writes the session row and leaves the refresh row.
  ASSERT_TRUE(store_token_pair(conn, "newer-session", std::nullopt, std::nullopt, key));
  // The earlier expiry is gone too: it belongs to the replaced row and is not carried over.
  EXPECT_EQ(retrieve_token(conn, kSessionType, key)->value(), (TokenData{"newer-session", std::nullopt}));
  EXPECT_EQ(retrieve_token(conn, kRefreshType, key)->value().token, "old-refresh");
}

TEST(UnixSecsToIso8601Test, FixedWidthUtcTexts) {
  // Includes a leap day, the first and last second of a year's final day, and the end of year
  // 9999. One second after that the year takes five digits, so the texts no longer sort in time
  // order from there on.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},           {1709209805, "2024-02-29T12:30:05.000Z"},
      {1735603200, "2024-12-31T00:00:00.000Z"},  {1740787200, "2025-03-01T00:00:00.000Z"},
      {1767225599, "2025-12-31T23:59:59.000Z"},  {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(unix_secs_to_iso8601(secs), text) << secs;
  // The largest input lies about 584 billion years ahead, hence the 12-digit year. Converted to a
  // signed 64-bit number it would become -1 and land in 1969.
  EXPECT_TRUE(RE2::FullMatch(unix_secs_to_iso8601(std::numeric_limits<uint64_t>::max()),
                             R"(\d{12}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)"));
}

}  // namespace
}  // namespace quorvane::auth::storage
