/*
 * Turns request headers into the actor and bearer token that handlers work with, and passes one
 * changed field on to the version log. Both header readers run the same byte check first, so a
 * value with control or non-ASCII bytes is treated like a missing header.
 */
#include "api/handlers/common.h"

#include <fmt/format.h>

#include "workflows/followups.h"

namespace quorvane::api::handlers::common {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  // Tab and 0x20 to 0x7E pass; an "é" in UTF-8 starts with 0xC3 and fails at once. An empty value
  // passes, so extract_bearer tests for that itself.
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Actor extract_actor(const Headers& headers) {
  auto value = headers.get(kActorHeader);
  if (!value || !visible_ascii_or_tab(*value)) return {"user", ""};
  std::string_view kind = *value;
  std::string_view detail;
  // Only the first colon splits: "agent:run:7" gives kind "agent" and detail "run:7".
  if (auto colon = value->find(':'); colon != std::string_view::npos) {
    kind = value->substr(0, colon);
    detail = value->substr(colon + 1);
  }
  // The match is exact in case, so "Agent:x" becomes "user" with detail "x".
  bool known = kind == "user" || kind == "agent" || kind == "system";
  return {known ? std::string(kind) : std::string("user"), std::string(detail)};
}

std::optional<std::string> extract_bearer(const Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || value->empty() || !visible_ascii_or_tab(*value)) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value->starts_with(kPrefix)) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

std::expected<void, errors::ApiError> log_field_change(db::Connection& version_db, const std::string& entity_type,
                                                       const std::string& entity_id, const std::string& field,
                                                       const std::string& old_value, const std::string& new_value,
                                                       const std::string& actor, const std::string& actor_detail) {
  auto logged = workflows::followups::log_field_change(version_db, entity_type, entity_id, field, old_value, new_value,
                                                      Actor{actor, actor_detail});
  if (!logged) return std::unexpected(errors::ApiError::from(logged.error()));
  return {};
}

}  // namespace quorvane::api::handlers::common
