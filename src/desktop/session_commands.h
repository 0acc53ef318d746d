// The sign-in command and the four session-token commands.
//
// store_session_token, get_session_token, clear_session_token and refresh_session_token keep
// the page's session token; clerk_oauth_login signs the user in through the browser, stores the
// tokens and emits "clerk-auth-success" or "clerk-auth-error" (without a browser it answers
// {"sign_in_url"} at once and finishes after the answer).
//
// Failure texts: the commands' own checks answer bare ("Auth DB not available", "Clerk
// frontend API is not configured", "OAuth client ID is not configured"); every other failure
// is the error's display text ("auth error: {}", "database error: {}"). Sign-in is configured
// when both QUORVANE_CLERK_FRONTEND_API and QUORVANE_CLERK_OAUTH_CLIENT_ID name real values.
// No token, code or key is logged.
// How it does this, and why: NOTES.md beside this file ("Session commands").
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
