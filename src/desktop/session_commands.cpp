#include "desktop/session_commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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

Status store_session_token(const app::StateHandle& state, const std::string& token) {
  logging::Span span{"store_session_token"};
  auto key = auth::keychain::get_or_create_key();
  if (!key) return fail(key.error());
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto conn = state->auth_db->lock();
  auto stored = auth::storage::store_token(*conn, auth::storage::kSessionType, token, std::nullopt, *key);
  if (!stored) return fail(stored.error());
  return {};
}

Result<std::optional<std::string>> get_session_token(const app::StateHandle& state) {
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

Status clear_session_token(const app::StateHandle& state) {
  logging::Span span{"clear_session_token"};
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto conn = state->auth_db->lock();
  return auth::storage::clear_tokens(*conn);
}

Result<std::string> refresh_session_token(const app::StateHandle& state) {
  if (!state->auth_db) return refuse_bare(kNoAuthDb);
  auto frontend = core::config::clerk_frontend_api();
  if (!frontend) return refuse_bare(kNoFrontend);
  return auth::refresh::ensure_valid_token(*state->auth_db, *frontend);
}

Status store_oauth_tokens(app::state::AppState& state, const auth::flow::StoredTokens& tokens) {
  if (!state.auth_db) return fail(QuorvaneError::auth(std::string(kNoAuthDb)));
  auto conn = state.auth_db->lock();
  auto key = auth::keychain::get_or_create_key();
  if (!key) return fail(key.error());
  std::optional<std::string> expires_at;
  if (tokens.expires_in) expires_at = expiry_after(*tokens.expires_in);
  return auth::storage::store_token_pair(*conn, tokens.access_token, expires_at, tokens.refresh_token, *key);
}

namespace {

// Sign-ins that finish after their command answered, so that tests (and nothing else) can wait.
std::mutex pending_sign_ins_mutex;
std::condition_variable pending_sign_ins_done;
int pending_sign_ins = 0;

// The browser part's end: the tokens stored and "clerk-auth-success", or "clerk-auth-error"
// with the failure's text (a failure to store announces nothing).
Status finish_sign_in(shell::Shell& app, app::state::AppState& state, auth::flow::PendingSignIn& sign_in) {
  auto tokens = sign_in.finish();
  if (!tokens) {
    // The page hears it even when the invocation is gone; a failed emit changes nothing.
    (void)app.emit("clerk-auth-error", nlohmann::ordered_json(tokens.error().display()));
    return fail(tokens.error());
  }
  if (auto stored = store_oauth_tokens(state, *tokens); !stored) return stored;
  (void)app.emit("clerk-auth-success", nlohmann::ordered_json(nullptr));
  return {};
}

// For the user to open in any browser, as command-line tools do. Standard output only: the
// address carries the PKCE challenge, the state and the nonce (never the verifier), and no log
// line carries it.
void print_sign_in_address(const std::string& url) {
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::fputs(fmt::format("To sign in to Quorvane, open this address in a browser:\n  {}\n", url).c_str(), stdout);
  std::fflush(stdout);
}

void finish_in_background(shell::Shell& app, const app::StateHandle& state,
                          std::shared_ptr<auth::flow::PendingSignIn> sign_in) {
  {
    std::lock_guard lock(pending_sign_ins_mutex);
    ++pending_sign_ins;
  }
  std::thread([&app, state, sign_in = std::move(sign_in)] {
    if (auto done = finish_sign_in(app, *state, *sign_in); !done) {
      logging::warn("sign-in did not complete", {{"error", done.error().display()}});
    }
    std::lock_guard lock(pending_sign_ins_mutex);
    --pending_sign_ins;
    pending_sign_ins_done.notify_all();
  }).detach();
}

}  // namespace

Result<nlohmann::ordered_json> clerk_oauth_login_with(shell::Shell& app, const app::StateHandle& state,
                                                      const auth::flow::FlowOptions& options) {
  auto frontend = core::config::clerk_frontend_api();
  if (!frontend) return refuse_bare(kNoFrontend);
  auto client_id = core::config::clerk_oauth_client_id();
  if (!client_id) return refuse_bare(kNoClientId);

  auto started = auth::flow::PendingSignIn::start(*frontend, *client_id, options);
  if (!started) {
    (void)app.emit("clerk-auth-error", nlohmann::ordered_json(started.error().display()));
    return fail(started.error());
  }
  std::shared_ptr<auth::flow::PendingSignIn> sign_in = std::move(*started);
  const std::string url = sign_in->authorize_url();
  if (auto opened = app.open_url(url); !opened) {
    // No browser can be opened here (no graphical session, no opener): the address goes to
    // the user, the command answers it for the page to show, and the loopback listener waits
    // for the redirect as it would after a browser had opened.
    print_sign_in_address(url);
    std::string why = opened.error().message();
    if (why.find(url) != std::string::npos) why = "the opener failed";
    logging::warn("no browser could be opened for sign-in; its address was printed for the user to open",
                  {{"error", why}});
    finish_in_background(app, state, std::move(sign_in));
    nlohmann::ordered_json answer;
    answer["sign_in_url"] = url;
    return answer;
  }
  if (auto done = finish_sign_in(app, *state, *sign_in); !done) return fail(done.error());
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> clerk_oauth_login(shell::Shell& app, const app::StateHandle& state) {
  return clerk_oauth_login_with(app, state, auth::flow::FlowOptions{});
}

bool wait_for_pending_sign_ins(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_sign_ins_mutex);
  return pending_sign_ins_done.wait_for(lock, limit, [] { return pending_sign_ins == 0; });
}

SessionCommands session_commands() {
  SessionCommands commands;
  commands.store_session_token = store_session_token;
  commands.get_session_token = get_session_token;
  commands.clear_session_token = clear_session_token;
  commands.refresh_session_token = refresh_session_token;
  commands.clerk_oauth_login = [](shell::Shell& app, const app::StateHandle& state) { return clerk_oauth_login(app, state); };
  return commands;
}

}  // namespace quorvane::desktop::session_commands
