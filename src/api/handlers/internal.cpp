#include "api/handlers/internal.h"

#include "api/errors.h"
#include "app/state.h"
#include "workflows/ipc.h"
#include "logging/log.h"

namespace quorvane::api::handlers::internal {

Response get_active_project(const app::StateHandle& state, Request&) {
  logging::Span span("get_active_project");
  auto active = state->watcher_manager->active_project_id();
  nlohmann::json body;
  body["active_project_id"] = active ? nlohmann::json(*active) : nlohmann::json(nullptr);
  return Response::json(200, body);
}

Response set_active_project(const app::StateHandle& state, Request& request) {
  std::string project_id(request.param("project_id"));
  logging::Span span("set_active_project", {{"project_id", project_id}});
  auto switched = workflows::ipc::set_active_project_impl(state, project_id);
  if (!switched) {
    // One error event in the handler's span; the project id is already one of the span's fields.
    // Failures that know their meaning (no such project, a project without a folder or whose
    // folder is gone) answer it; any other is ours, whatever words its text holds.
    const QuorvaneError& failed = switched.error();
    auto error = failed.hint() != ErrorHint::Unspecified ? errors::ApiError::from(failed)
                                                          : errors::ApiError::internal(failed.display(), failed);
    errors::log_answer("set_active_project", error);
    return error.into_response();
  }
  return Response::json(200, nlohmann::json{{"ok", true}});
}

}  // namespace quorvane::api::handlers::internal
