#include "support/test_state.h"

#include <stdexcept>

#include "db/open.h"
#include "support/fresh_database.h"

namespace quorvane::testing {

namespace {
db::Connection must(Result<db::Connection> conn) {
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}
}  // namespace

workflows::followups::Steps quiet_followups() {
  workflows::followups::Steps steps;
  steps.index_entity = [](db::Connection&, std::string_view, std::string_view) { return Status{}; };
  steps.remove_index = [](db::Connection&, std::string_view, std::string_view) { return Status{}; };
  steps.sync_spec_nodes = [](db::Connection&, std::string_view) { return Status{}; };
  steps.export_markdown = [](db::Connection&, const std::filesystem::path&, workflows::followups::MirrorFiles,
                             std::string_view) { return Status{}; };
  steps.rebuild_session_digest = [](db::Connection&, const std::filesystem::path&, std::string_view) {};
  steps.sync_manifest = [](const app::StateHandle&) { return Status{}; };
  steps.resync_agents = [](const app::StateHandle&, uint16_t, bool) { return workflows::followups::ResyncSummary{}; };
  return steps;
}

void TestState::set_followups(workflows::followups::Steps steps) {
  state->followup_steps = std::make_shared<const workflows::followups::Steps>(std::move(steps));
}

TestState::TestState(bool with_registry, std::string hook_secret) {
  std::filesystem::create_directories(dir.path() / ".quorvane");
  app::state::AppStateInit init;
  const std::filesystem::path main_db = dir.path() / ".quorvane" / "quorvane.db";
  place_fresh_main_database(main_db);
  init.db = must(db::open(main_db));
  init.version_db = must(db::open_version(dir.path() / ".quorvane" / "quorvane.version.db"));
  if (with_registry) init.registry_db = must(db::open_registry(dir.path() / "registry.db"));
  init.local_api_token = std::string(64, 'a');
  init.hook_secret = std::move(hook_secret);
  init.data_dir = dir.path();
  init.mcp_port = 0;
  auto assembled = app::state::make_state(std::move(init));
  state = std::move(assembled.state);
  receivers = std::move(assembled.receivers);
  set_followups(quiet_followups());
}

}  // namespace quorvane::testing
