#include "support/test_state.h"

#include <stdexcept>

#include "db/open.h"

namespace quorvane::testing {

namespace {
db::Connection must(Result<db::Connection> conn) {
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}
}  // namespace

TestState::TestState(bool with_registry, std::string hook_secret) {
  std::filesystem::create_directories(dir.path() / ".quorvane");
  app::state::AppStateInit init;
  init.db = must(db::open(dir.path() / ".quorvane" / "quorvane.db"));
  init.version_db = must(db::open_version(dir.path() / ".quorvane" / "quorvane.version.db"));
  if (with_registry) init.registry_db = must(db::open_registry(dir.path() / "registry.db"));
  init.local_api_token = std::string(64, 'a');
  init.hook_secret = std::move(hook_secret);
  init.data_dir = dir.path();
  init.mcp_port = 0;
  auto assembled = app::state::make_state(std::move(init));
  state = std::move(assembled.state);
  receivers = std::move(assembled.receivers);
}

}  // namespace quorvane::testing
