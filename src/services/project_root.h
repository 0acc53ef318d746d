// From a project id to the project's root directory: its oldest repository connection's path,
// else its registry entry's path. Every writer into a project finds the project this way.
//
// resolve_project also returns the project's MCP token. It takes the main database lock and
// then, when needed, the registry lock, never both at once, so callers hold neither. Errors:
// not found "project not found: {id}" or "registry entry not found for project: {id}";
// internal "repo_connection lookup failed: {}", "no repo_connection for project and registry
// database is unavailable", or the failed read's display text. The root is returned as stored
// (nothing checks that the directory exists), but an empty stored path counts as none.
// root_with_connection is the same lookup for a caller that already holds the main database
// (the registry is locked after it); none when the project has neither.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::api::state {
struct AppState;
}

namespace quorvane::services::project_root {

struct ResolvedProject {
  std::filesystem::path root;
  std::string mcp_token;
};

Result<ResolvedProject> resolve_project(api::state::AppState& state, std::string_view project_id);

// The root without reading the project record; none on any problem. Takes the locks itself.
std::optional<std::filesystem::path> find_root(api::state::AppState& state, std::string_view project_id);

Result<std::optional<std::filesystem::path>> root_with_connection(api::state::AppState& state, db::Connection& main,
                                                                  std::string_view project_id);

}  // namespace quorvane::services::project_root
