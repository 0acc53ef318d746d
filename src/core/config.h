// Settings read from the environment, each with a built-in default.
//
// resolve_env gives a variable's value when it is set, valid UTF-8 and not empty, else the
// default when that is given and not empty, else nothing. The built-in defaults are
// placeholders: a fresh install runs offline, with sign-in unconfigured, until the variables
// name real services. A value counts as a placeholder (is_placeholder) when it contains the
// sign-in provider's example host (exact case) or the word "placeholder" in any case. A
// placeholder frontend address or client id resolves to nothing: sign-in is configured only
// when both QUORVANE_CLERK_FRONTEND_API and QUORVANE_CLERK_OAUTH_CLIENT_ID name real values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core::config {

inline constexpr std::string_view kGatewayUrlVar = "QUORVANE_GATEWAY_URL";
inline constexpr std::string_view kClerkFrontendApiVar = "QUORVANE_CLERK_FRONTEND_API";
inline constexpr std::string_view kClerkOauthClientIdVar = "QUORVANE_CLERK_OAUTH_CLIENT_ID";

inline constexpr std::string_view kDefaultGatewayUrl = "https://gateway.placeholder.invalid";
// The example host of the sign-in provider's setup instructions.
inline constexpr std::string_view kClerkPlaceholderHost = "your-app.clerk.accounts.dev";
inline constexpr std::string_view kDefaultClerkFrontendApi = "https://your-app.clerk.accounts.dev";
inline constexpr std::string_view kDefaultClerkOauthClientId = "placeholder00000";

std::optional<std::string> resolve_env(std::string_view name, std::optional<std::string_view> fallback);

bool is_placeholder(std::string_view value);

std::optional<std::string> gateway_url();
std::optional<std::string> clerk_frontend_api();
std::optional<std::string> clerk_oauth_client_id();

// Sign-in is configured when both the frontend address and the client id resolve.
bool is_clerk_configured();

}  // namespace quorvane::core::config
