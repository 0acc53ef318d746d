/*
 * Supplies the steps that handlers combine inside on_registry: taking the lock, checking the
 * caller's entry and mapping storage failures. Failures travel back as values, so the refusal is
 * logged and answered in one place, on_registry.
 */
#include "api/handlers/registry_access.h"

#include <fmt/format.h>

namespace quorvane::api::handlers::registry_access {

std::expected<RegistryGuard, errors::ApiError> lock_registry(app::AppState& state) {
  if (!state.registry_db) return std::unexpected(errors::ApiError::service_unavailable(std::string(kRegistryUnavailable)));
  // The guard is returned by value, so the lock passes to the caller and lasts as long as the
  // caller keeps the guard.
  return state.registry_db->lock();
}

std::expected<db::registry::ProjectRegistry, errors::ApiError> caller_entry(db::Connection& registry,
                                                                            std::string_view project_id) {
  auto entry = db::registry::get_registry_entry(registry, project_id);
  if (!entry) return std::unexpected(errors::ApiError::from(entry.error()));
  return std::move(*entry);
}

std::expected<db::registry::ProjectRegistry, errors::ApiError> require_workspace_member(db::Connection& registry,
                                                                                        std::string_view project_id,
                                                                                        std::string_view workspace_id) {
  auto entry = caller_entry(registry, project_id);
  // Passing the result on unchanged keeps caller_entry's own error, so a project without an entry
  // is not reported as a non-member.
  if (!entry) return entry;
  if (entry->workspace_id != workspace_id) {
    return std::unexpected(
        errors::ApiError::forbidden(fmt::format("project {} is not a member of workspace {}", project_id, workspace_id)));
  }
  return entry;
}

Answer empty_answer(const Status& status) {
  if (!status) return std::unexpected(errors::ApiError::from(status.error()));
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::registry_access
