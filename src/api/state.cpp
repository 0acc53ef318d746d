#include "api/state.h"

namespace quorvane::api::state {

namespace {

// ---- Sign-in seam -------------------------------------------------------------------------
// Sign-in is not built yet. Until it is, no frontend address is configured, so both token
// operations take their "sign-in not configured" path and never reach the refresh below.
// When sign-in arrives, sign_in_frontend_address becomes config::clerk_frontend_api and
// refresh_session_token becomes auth::refresh::ensure_valid_token.
std::optional<std::string> sign_in_frontend_address() { return std::nullopt; }

Result<std::string> refresh_session_token(SharedConnection& /*auth_db*/, const std::string& /*frontend*/) {
  return fail(QuorvaneError::auth("RefreshUnavailable"));
}
// ---- end of sign-in seam ------------------------------------------------------------------

}  // namespace

AppState::AppState(AppStateInit init, services::channel::Sender<RawChange> change_tx_in,
                   services::channel::BroadcastSender<TopologyEvent> topology_tx_in,
                   services::channel::Sender<DeriveRequest> derive_tx_in)
    : db(std::make_shared<SharedConnection>(std::move(init.db))),
      version_db(std::move(init.version_db)),
      watcher_manager(std::make_shared<services::watcher_manager::WatcherManager>()),
      change_tx(std::move(change_tx_in)),
      topology_tx(std::move(topology_tx_in)),
      derive_tx(std::move(derive_tx_in)),
      local_api_token(std::move(init.local_api_token)),
      data_dir(std::move(init.data_dir)),
      mcp_port(init.mcp_port) {
  if (init.registry_db) registry_db.emplace(std::move(*init.registry_db));
  if (init.auth_db) auth_db.emplace(std::move(*init.auth_db));
}

std::expected<void, errors::ApiError> AppState::ensure_valid_token() {
  if (!auth_db) return {};
  auto frontend = sign_in_frontend_address();
  if (!frontend) return {};
  auto token = refresh_session_token(*auth_db, *frontend);
  if (!token) return std::unexpected(ensure_failure_to_api(token.error()));
  return {};
}

std::expected<std::optional<std::string>, errors::ApiError> AppState::refresh_token_value() {
  if (!auth_db) return std::optional<std::string>{};
  auto frontend = sign_in_frontend_address();
  if (!frontend) return std::optional<std::string>{};
  auto token = refresh_session_token(*auth_db, *frontend);
  if (!token) return std::unexpected(refresh_failure_to_api(token.error()));
  return std::optional<std::string>(std::move(*token));
}

errors::ApiError ensure_failure_to_api(const QuorvaneError& error) {
  return errors::ApiError::unauthorized(error.display());
}

errors::ApiError refresh_failure_to_api(const QuorvaneError& error) {
  if (error.kind() == ErrorKind::Auth && error.message() == "SessionExpired") {
    return errors::ApiError::unauthorized("SessionExpired");
  }
  return errors::ApiError::service_unavailable(error.display());
}

AssembledState make_state(AppStateInit init) {
  auto [change_tx, change_rx] = services::channel::bounded<RawChange>(kChangeQueueCapacity);
  auto [derive_tx, derive_rx] = services::channel::bounded<DeriveRequest>(kDeriveQueueCapacity);
  // Only receivers that subscribe later get topology events; none is kept here.
  auto topology_tx = services::channel::broadcast<TopologyEvent>(kTopologyBroadcastCapacity);
  auto state =
      std::make_shared<AppState>(std::move(init), std::move(change_tx), std::move(topology_tx), std::move(derive_tx));
  return {std::move(state), StateReceivers{std::move(change_rx), std::move(derive_rx)}};
}

}  // namespace quorvane::api::state
