#include "support/token_store.h"

#include <stdexcept>

#include "auth/storage.h"

namespace quorvane::testing {

db::Connection open_token_db(const std::filesystem::path& file) {
  auto conn = db::Connection::open_read_write(file.string());
  if (!conn) throw std::runtime_error(conn.error().display());
  for (std::string_view statement : auth::storage::kSchemaStatements) {
    if (auto done = conn->exec(statement); !done) throw std::runtime_error(done.error().display());
  }
  return std::move(*conn);
}

void attach_token_db(TestState& t) { t.state->auth_db.emplace(open_token_db(t.dir / "auth.db")); }

KeyFileHome::KeyFileHome() {
  isolated.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (isolated.root / "no-session-bus").string());
  isolated.env.unset("DISPLAY");
  isolated.env.unset("WAYLAND_DISPLAY");
  auth::keychain::rearm_key_file_warning();
}

auth::keychain::Key filled_key(uint8_t fill) {
  auth::keychain::Key key;
  key.fill(fill);
  return key;
}

int64_t token_rows(db::Connection& conn, const std::string& type) {
  auto count = conn.query_int64("SELECT count(*) FROM auth_token WHERE token_type = ?1", type);
  if (!count) throw std::runtime_error(count.error().display());
  return *count;
}

}  // namespace quorvane::testing
