/*
 * Looks settings up in the process environment at each call and keeps nothing between calls. The
 * sign-in values pass through the same lookup as the gateway address, then through a placeholder
 * test that can turn them into nothing.
 */
#include "core/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text_file.h"

namespace quorvane::core::config {

std::optional<std::string> resolve_env(std::string_view name, std::optional<std::string_view> fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  // An empty or badly encoded value falls through to the default just as an unset one does.
  if (value && *value && text_file::is_valid_utf8(value)) return std::string(value);
  if (fallback && !fallback->empty()) return std::string(*fallback);
  return std::nullopt;
}

bool is_placeholder(std::string_view value) {
  if (value.find(kClerkPlaceholderHost) != std::string_view::npos) return true;
  std::string lower(value);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("placeholder") != std::string::npos;
}

// No placeholder test here: with the variable unset, callers get the placeholder address itself.
std::optional<std::string> gateway_url() { return resolve_env(kGatewayUrlVar, kDefaultGatewayUrl); }

std::optional<std::string> clerk_frontend_api() {
  auto value = resolve_env(kClerkFrontendApiVar, kDefaultClerkFrontendApi);
  if (!value || is_placeholder(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> clerk_oauth_client_id() {
  auto value = resolve_env(kClerkOauthClientIdVar, kDefaultClerkOauthClientId);
  if (!value || is_placeholder(*value)) return std::nullopt;
  return value;
}

bool is_clerk_configured() { return clerk_frontend_api().has_value() && clerk_oauth_client_id().has_value(); }

}  // namespace quorvane::core::config
