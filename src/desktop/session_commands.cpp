#include "desktop/session_commands.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "auth/keychain.h"
#include "auth/refresh.h"
#include "auth/storage.h"
#include "core/config.h"
#include "logging/log.h"

namespace quorvane::desktop::session_commands {

namespace {

constexpr std::string_view kNoAuthDb = "Auth DB not available";
constexpr std::string_view kNoFrontend = "Clerk frontend API is not configured";
constexpr std::string_view kNoClientId = "OAuth client ID is not configured";

// A check of the command itself: its bare text reaches the page.
std::unexpected<QuorvaneError> refuse_bare(std::string_view text) { return fail_other(std::string(text)); }

// The expiry of a token granted now for `expires_in` seconds; a time before the epoch counts
// as the epoch.
std::string expiry_after(int64_t expires_in) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t at = 0;
  if (__builtin_add_overflow(now, expires_in, &at)) at = expires_in > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return auth::storage::unix_secs_to_iso8601(at <= 0 ? 0 : static_cast<uint64_t>(at));
}

}  // namespace

Status store_session_token(const api::StateHandle& state, const std::string& token) {
  logging::Span span{"store_session_token"};
  auto key = auth::keychain::get_or_create_key();
  if (!key) return fail(key.error());
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto conn = state->auth_db->lock();
  auto stored = auth::storage::store_token(*conn, auth::storage::kSessionType, token, std::nullopt, *key);
  if (!stored) return fail(stored.error());
  return {};
}

Result<std::optional<std::string>> get_session_token(const api::StateHandle& state) {
  logging::Span span{"get_session_token"};
  auto key = auth::keychain::get_or_create_key();
  if (!key) return fail(key.error());
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto conn = state->auth_db->lock();
  auto row = auth::storage::retrieve_token(*conn, auth::storage::kSessionType, *key);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->token));
}

Status clear_session_token(const api::StateHandle& state) {
  logging::Span span{"clear_session_token"};
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto conn = state->auth_db->lock();
  return auth::storage::clear_tokens(*conn);
}

Result<std::string> refresh_session_token(const api::StateHandle& state) {
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto frontend = config::clerk_frontend_api();
  if (!frontend) return refuse_bare(kNoFrontend);
  return auth::refresh::ensure_valid_token(*state->auth_db, *frontend);
}

Status store_oauth_tokens(api::state::AppState& state, const auth::flow::StoredTokens& tokens) {
  if (!state.auth_db) return fail(QuorvaneError::auth(std::string(kNoAuthDb)));
  auto conn = state.auth_db->lock();
  auto key = auth::keychain::get_or_create_key();
  if (!key) return fail(key.error());
  std::optional<std::string> expires_at;
  if (tokens.expires_in) expires_at = expiry_after(*tokens.expires_in);
  return auth::storage::store_token_pair(*conn, tokens.access_token, expires_at, tokens.refresh_token, *key);
}

Status clerk_oauth_login_with(shell::Shell& app, const api::StateHandle& state, const auth::flow::FlowOptions& options) {
  auto frontend = config::clerk_frontend_api();
  if (!frontend) return refuse_bare(kNoFrontend);
  auto client_id = config::clerk_oauth_client_id();
  if (!client_id) return refuse_bare(kNoClientId);

  auth::flow::BrowserOpener open = [&app](const std::string& url) -> std::expected<void, std::string> {
    if (auto opened = app.open_url(url); !opened) return std::unexpected(opened.error().message());
    return {};
  };
  auto tokens = auth::flow::run_oauth_flow_with(*frontend, *client_id, open, options);
  if (!tokens) {
    const std::string text = tokens.error().display();
    // The page hears it even when the invocation is gone; a failed emit changes nothing.
    (void)app.emit("clerk-auth-error", nlohmann::ordered_json(text));
    return fail(tokens.error());
  }
  if (auto stored = store_oauth_tokens(*state, *tokens); !stored) return stored;
  (void)app.emit("clerk-auth-success", nlohmann::ordered_json(nullptr));
  return {};
}

Status clerk_oauth_login(shell::Shell& app, const api::StateHandle& state) {
  return clerk_oauth_login_with(app, state, auth::flow::FlowOptions{});
}

SessionCommands session_commands() {
  SessionCommands commands;
  commands.store_session_token = store_session_token;
  commands.get_session_token = get_session_token;
  commands.clear_session_token = clear_session_token;
  commands.refresh_session_token = refresh_session_token;
  commands.clerk_oauth_login = [](shell::Shell& app, const api::StateHandle& state) { return clerk_oauth_login(app, state); };
  return commands;
}

}  // namespace quorvane::desktop::session_commands
