/*
 * Builds the manifest's project entries in two passes. The rows of the main database are stepped
 * to the end first, then the collected entries get their workspace from the registry if one was
 * passed. An error in the first pass goes out through fail and drops what was gathered, while a
 * registry error is logged and costs one entry its workspace.
 */
#include "manifest/projects.h"

#include "logging/log.h"

namespace quorvane::manifest::projects {

namespace {

std::optional<std::string> workspace_of(db::Connection& registry, const std::string& project_id) {
  auto workspace = registry.query_optional_text("SELECT workspace_id FROM project_registry WHERE id = ?1", project_id);
  if (!workspace) {
    logging::warn("registry lookup failed; workspace_id will be None",
                  {{"project_id", project_id}, {"error", workspace.error().display()}});
    return std::nullopt;
  }
  return std::move(*workspace);
}

}  // namespace

Result<std::vector<ManifestProject>> collect_projects(db::Connection& main, db::Connection* registry) {
  auto stmt = main.prepare("SELECT id, mcp_token, agent_adapter_id FROM project ORDER BY id");
  if (!stmt) return fail(stmt.error());
  std::vector<ManifestProject> projects;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    auto token = stmt->text(1);
    if (!token) return fail(token.error());
    auto adapter = stmt->optional_text(2);
    if (!adapter) return fail(adapter.error());
    ManifestProject project;
    project.id = std::move(*id);
    project.token = std::move(*token);
    // A NULL column and a text adapter_hint_from_text does not know both leave the hint unset, so
    // neither fails the list.
    if (*adapter) project.adapter_hint = adapter_hint_from_text(**adapter);
    projects.push_back(std::move(project));
  }
  // Looked up after the project query is finished, so the two statements never interleave.
  if (registry) {
    for (auto& project : projects) project.workspace_id = workspace_of(*registry, project.id);
  }
  return projects;
}

}  // namespace quorvane::manifest::projects
