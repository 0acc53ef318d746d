#include "workflows/hook_project.h"

#include <filesystem>

#include "app/state.h"
#include "db/project.h"
#include "repo/project_path.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::hook_project {

namespace {

namespace fs = std::filesystem;

// `inner` is `outer` or lies below it (both real paths).
bool hook_project_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string resolve(app::state::AppState& state, db::Connection& conn, std::string_view project_id,
                    const std::optional<std::string>& cwd) {
  if (db::project::get_project(conn, project_id)) return std::string(project_id);
  if (!cwd || !fs::path(*cwd).is_absolute()) return std::string(project_id);
  auto projects = db::project::list_projects(conn);
  if (!projects) return std::string(project_id);
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(*cwd), ec);
  if (ec) return std::string(project_id);
  std::string best = std::string(project_id);
  std::size_t best_depth = 0;
  for (const auto& project : *projects) {
    auto root = workflows::project_root::root_with_connection(state, conn, project.id);
    if (!root || !*root || (*root)->empty()) continue;
    const fs::path real = fs::canonical(**root, ec);
    if (ec) continue;
    const auto depth = static_cast<std::size_t>(std::distance(real.begin(), real.end()));
    if (hook_project_within(folder, real) && depth > best_depth) {
      best = project.id;
      best_depth = depth;
    }
  }
  return best;
}

std::optional<ElsewhereFolder> elsewhere(app::state::AppState& state, db::Connection& conn, const std::string& project_id,
                                         const std::optional<std::string>& cwd) {
  if (!cwd || !fs::path(*cwd).is_absolute()) return std::nullopt;
  auto project = db::project::get_project(conn, project_id);
  if (!project) return std::nullopt;
  auto root = workflows::project_root::root_with_connection(state, conn, project_id);
  if (!root || !*root || (*root)->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(*cwd), ec);
  if (ec) return std::nullopt;
  // A folder that is gone (moved away) is compared as it was stored.
  fs::path real_root = fs::weakly_canonical(**root, ec);
  if (ec) real_root = (*root)->lexically_normal();
  if (hook_project_within(folder, real_root)) return std::nullopt;
  // A worktree of the project's repository beside its folder is the project, checked out again:
  // served as the project, its files matched relative to the worktree's root.
  if (!ec && repo::project_path::worktree_root(real_root, folder)) return std::nullopt;
  // The folder the session started in, as the agent reported it: a parent holding some agent's
  // files (a home folder's own .claude) is not where this session is.
  return ElsewhereFolder{.project_name = project->name, .project_folder = **root, .session_folder = folder};
}

}  // namespace quorvane::workflows::hook_project
