// What the workspace, link and shared-node handlers share: taking the registry connection,
// the agents' workspace membership check, and turning storage results into answers.
//
// lock_registry answers 503 "registry not available" when the registry database did not open
// (nothing is touched then), else the locked connection. The membership check reads the
// caller's registry entry (404 "registry entry not found: {id}" when it has none) and admits it
// only when the entry names exactly the given workspace (byte for byte); otherwise 403 "project
// {p} is not a member of workspace {w}", the same for a foreign workspace as for one that does
// not exist. on_registry runs a handler's storage work under one hold of the registry lock,
// released before the answer leaves, and logs a refusal as one error event in the handler's
// span.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "api/errors.h"
#include "api/handlers/handler_support.h"
#include "api/http.h"
#include "app/state.h"
#include "core/error.h"
#include "db/registry.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::registry_access {

using RegistryGuard = app::state::SharedConnection::Guard;
using Answer = std::expected<Response, errors::ApiError>;

inline constexpr std::string_view kRegistryUnavailable = "registry not available";

std::expected<RegistryGuard, errors::ApiError> lock_registry(app::AppState& state);

// The caller's registry entry; a failed read takes the common error mapping.
// requires: registry lock.
std::expected<db::registry::ProjectRegistry, errors::ApiError> caller_entry(db::Connection& registry,
                                                                            std::string_view project_id);

// The caller's entry when it is a member of the workspace.
// requires: registry lock.
std::expected<db::registry::ProjectRegistry, errors::ApiError> require_workspace_member(db::Connection& registry,
                                                                                        std::string_view project_id,
                                                                                        std::string_view workspace_id);

// `work` takes the locked registry connection and answers a Response or an ApiError.
template <typename Work>
Response on_registry(app::AppState& state, std::string_view handler, Work&& work,
                     std::source_location where = std::source_location::current()) {
  Answer answer = [&]() -> Answer {
    auto registry = lock_registry(state);
    if (!registry) return std::unexpected(std::move(registry.error()));
    return std::forward<Work>(work)(registry->get());
  }();
  if (!answer) return support::refuse(handler, answer.error(), where);
  return std::move(*answer);
}

// A stored record (or list of records) as the JSON answer with `status`; a failure mapped.
template <typename T>
Answer json_answer(int status, Result<T> result) {
  if (!result) return std::unexpected(errors::ApiError::from(result.error()));
  return support::record_response(status, *result);
}

// 204 with an empty body; a failure mapped.
Answer empty_answer(const Status& status);

}  // namespace quorvane::api::handlers::registry_access
