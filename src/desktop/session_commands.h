// The sign-in command and the four session-token commands.
//
// store_session_token stores the page's token as the "session" row, without expiry (so it is
// never refreshed ahead of time); get_session_token answers the stored session token, expired
// or not, or none; clear_session_token deletes every stored token; refresh_session_token
// answers a valid session token through auth::refresh. Store and get fetch the key first
// (creating it when absent). clerk_oauth_login signs the user in through the browser
// (auth::flow, the shell opening the address), stores the tokens (store_oauth_tokens) and
// emits "clerk-auth-success" (payload null); a failure of the browser part emits
// "clerk-auth-error" with the same text the command fails with. Where no browser can be opened
// (headless, no opener), the address is printed on standard output for the user to open in any
// browser, the command answers {"sign_in_url": address} at once for the page to show, and the
// loopback flow completes after the answer, telling its outcome by the same two events (the
// address carries no verifier and is never logged). Storing writes the session
// row and, when one came, the refresh row as one transaction, holding the token database's
// lock across the key lookup and both writes; a failure there emits nothing.
//
// Failure texts: the commands' own checks answer bare ("Auth DB not available", "Clerk
// frontend API is not configured", "OAuth client ID is not configured"); every other failure
// is the error's display text ("auth error: {}", "database error: {}"). Sign-in is configured
// when both QUORVANE_CLERK_FRONTEND_API and QUORVANE_CLERK_OAUTH_CLIENT_ID name real values.
// No token, code or key is logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "auth/flow.h"
#include "core/error.h"
#include "desktop/command_table.h"
#include "shell/shell.h"

namespace quorvane::desktop::session_commands {

Status store_session_token(const app::StateHandle& state, const std::string& token);
Result<std::optional<std::string>> get_session_token(const app::StateHandle& state);
Status clear_session_token(const app::StateHandle& state);
Result<std::string> refresh_session_token(const app::StateHandle& state);

// Null once signed in, or {"sign_in_url": address} when no browser could be opened and the
// sign-in goes on after the answer.
Result<nlohmann::ordered_json> clerk_oauth_login(shell::Shell& app, const app::StateHandle& state);
// The same with the flow's options (tests choose ports and a shorter wait).
Result<nlohmann::ordered_json> clerk_oauth_login_with(shell::Shell& app, const app::StateHandle& state,
                                                      const auth::flow::FlowOptions& options);
// Waits until no sign-in that went on after its command's answer is still running; false
// after `limit`.
bool wait_for_pending_sign_ins(std::chrono::milliseconds limit);

Status store_oauth_tokens(app::state::AppState& state, const auth::flow::StoredTokens& tokens);

// The five bodies, for the command table.
SessionCommands session_commands();

}  // namespace quorvane::desktop::session_commands
