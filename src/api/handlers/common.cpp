#include "api/handlers/common.h"

#include <fmt/format.h>

#include "db/version.h"
#include "logging/log.h"

namespace quorvane::api::handlers::common {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// ---- Snapshot seam ------------------------------------------------------------------------
// The automatic snapshot check arrives with snapshots and rollback; until then no snapshot is
// ever due. This becomes db::auto_snapshot::check_event_count_snapshot(main_db, version_db).
Result<std::optional<int64_t>> check_event_count_snapshot(db::Connection& /*main_db*/, db::Connection& /*version_db*/) {
  return std::optional<int64_t>{};
}
// ---- end of snapshot seam -----------------------------------------------------------------

}  // namespace

Actor extract_actor(const Headers& headers) {
  auto value = headers.get(kActorHeader);
  if (!value || !visible_ascii_or_tab(*value)) return {"user", ""};
  std::string_view kind = *value;
  std::string_view detail;
  if (auto colon = value->find(':'); colon != std::string_view::npos) {
    kind = value->substr(0, colon);
    detail = value->substr(colon + 1);
  }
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
  if (old_value == new_value) return {};
  std::optional<std::string> detail;
  if (!actor_detail.empty()) detail = actor_detail;
  auto logged = db::version::log_event(version_db, entity_type, entity_id, "update", field, old_value, new_value, actor,
                                       detail, std::nullopt);
  if (!logged) {
    return std::unexpected(errors::ApiError::internal(fmt::format("version log failed: {}", logged.error().display())));
  }
  return {};
}

void try_event_count_snapshot(db::Connection& main_db, db::Connection& version_db) {
  auto checked = check_event_count_snapshot(main_db, version_db);
  if (!checked) {
    logging::warn("auto-snapshot event count check failed", {{"error", checked.error().display()}});
  }
}

}  // namespace quorvane::api::handlers::common
