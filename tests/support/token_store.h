// Helpers for tests of sign-in and the token store: a token database with its table, a home
// without a Secret Service (the keychain then keeps its key in the home's key file), fixed keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "auth/keychain.h"
#include "db/sqlite.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::testing {

// `file` opened and prepared as start-up prepares auth.db.
db::Connection open_token_db(const std::filesystem::path& file);

// Gives the state a token database in its temporary folder.
void attach_token_db(TestState& t);

// A home and XDG folders of their own, and a session bus address that names no socket, so no
// Secret Service (least of all the developer's own keyring) is ever reached.
struct KeyFileHome {
  IsolatedHome isolated;
  KeyFileHome();
  std::filesystem::path key_file() const { return isolated.home / ".quorvane" / "auth-encryption-key"; }
};

// A key of 32 bytes, each `fill`.
auth::keychain::Key filled_key(uint8_t fill);

// Rows of a token type in auth_token.
int64_t token_rows(db::Connection& conn, const std::string& type);

}  // namespace quorvane::testing
