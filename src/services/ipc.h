// Project activation shared by the desktop command and the internal HTTP route.
//
// set_active_project_impl makes a project the active one: it resolves the project's root (its
// oldest repository connection, else its registry entry), stops the previously active watcher
// set, activates the project in the watcher manager and rewrites the discovery manifest (a
// failed rewrite is logged and the switch stands). Reconciliation and the stale hook-path scan
// join this sequence as their features land.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace quorvane::api {
namespace state {
struct AppState;
}
using state::AppState;
using StateHandle = std::shared_ptr<AppState>;
}  // namespace quorvane::api

namespace quorvane::ipc {

Status set_active_project_impl(const api::StateHandle& state, const std::string& project_id);

}  // namespace quorvane::ipc
