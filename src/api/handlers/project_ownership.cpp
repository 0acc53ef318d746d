/*
 * Decides whether a request that names an account may reach a project, by asking the registry
 * whether the two belong together. check_ownership picks the registry connection, and verify turns
 * the query's result into success, a 403 or a 500.
 */
#include "api/handlers/project_ownership.h"

#include <fmt/format.h>

#include "app/state.h"
#include "db/open.h"
#include "db/registry.h"

namespace quorvane::api::handlers::project::project_ownership {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char byte : value) {
    // Tab is the one byte below 0x20 let through. A single non-ASCII letter fails the whole value,
    // since its UTF-8 bytes are all above 0x7E; an empty value passes because the loop never runs.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::expected<void, errors::ApiError> verify(db::Connection& registry, std::string_view project_id,
                                             std::string_view account_id) {
  // The result has two layers: the outer one says whether the query ran, the inner bool whether
  // the account matches. Testing only the outer one would admit every account.
  auto owned = db::registry::verify_project_ownership(registry, project_id, account_id);
  if (!owned) {
    return std::unexpected(errors::ApiError::internal(fmt::format("ownership check: {}", owned.error().display())));
  }
  if (!*owned) return std::unexpected(errors::ApiError::forbidden("Access denied to this project"));
  return {};
}

}  // namespace

std::expected<void, errors::ApiError> check_ownership(app::AppState& state, std::string_view project_id,
                                                      const Headers& headers) {
  auto header = headers.get(kAccountHeader);
  if (!header || !visible_ascii_or_tab(*header)) return {};
  const std::string account_id(*header);

  if (state.registry_db) {
    // The guard lives until verify has returned, so the query runs under the lock.
    auto registry = state.registry_db->lock();
    return verify(*registry, project_id, account_id);
  }
  auto path = db::registry::registry_db_path();
  if (!path) return std::unexpected(errors::ApiError::internal(path.error().display()));
  auto registry = db::open_registry(*path);
  if (!registry) return std::unexpected(errors::ApiError::internal(registry.error().display()));
  return verify(*registry, project_id, account_id);
}

}  // namespace quorvane::api::handlers::project::project_ownership
