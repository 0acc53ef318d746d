#include "workflows/context_resolve.h"

#include <utility>

#include "app/state.h"
#include "context_engine/resolver.h"
#include "repo/project_path.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::context_resolve {

namespace {

using context_engine::resolver::kFileScopePrefix;

// The path a scope names, or none for a scope name.
std::optional<std::string_view> path_of(std::string_view scope) {
  if (scope.starts_with(kFileScopePrefix)) return scope.substr(kFileScopePrefix.size());
  if (scope.find('/') != std::string_view::npos) return scope;
  return std::nullopt;
}

}  // namespace

bool needs_root(std::string_view scope) {
  auto path = path_of(scope);
  return path && path->starts_with('/');
}

ResolveTarget resolve_target(std::string_view scope, const std::optional<std::filesystem::path>& root) {
  using repo::project_path::Place;
  auto path = path_of(scope);
  if (!path) return {ResolveTarget::Kind::ScopeName, std::string(scope)};
  auto located = repo::project_path::locate(root, *path);
  switch (located.place) {
    case Place::Project:
      return {ResolveTarget::Kind::Project, {}};
    case Place::File:
      return {ResolveTarget::Kind::File, std::move(located.path)};
    case Place::Outside:
      break;
  }
  return {ResolveTarget::Kind::Outside, {}};
}

Result<context_engine::context_bundle::ContextBundle> resolve_context(app::state::AppState& state,
                                                                      std::string_view project_id,
                                                                      std::string_view scope) {
  // The root is looked up before the database is held, as the lookup takes the locks itself.
  std::optional<std::filesystem::path> root;
  if (needs_root(scope)) root = project_root::find_root(state, project_id);
  const ResolveTarget target = resolve_target(scope, root);

  if (target.kind == ResolveTarget::Kind::File || target.kind == ResolveTarget::Kind::Project) {
    // The project's folder is resolved as no file: the project level, as a file no mapping covers.
    auto reads = app::state::read_committed(state, [&](db::Connection& conn) {
      return context_engine::resolver::read_resolution(conn, project_id, std::string(kFileScopePrefix) + target.path);
    });
    if (!reads) return fail(reads.error());
    return context_engine::resolver::raw_bundle_from(std::move(*reads));
  }
  // Only the nodes the rule can take are read: the project's own and those whose scope name is
  // the scope or one of its leading parts (none for a target outside the project).
  const bool outside = target.kind == ResolveTarget::Kind::Outside;
  return app::state::read_committed(state, [&](db::Connection& conn) {
    return context_engine::context_bundle::read_context_bundle(conn, project_id, outside ? std::string_view() : target.path,
                                                               outside);
  });
}

}  // namespace quorvane::workflows::context_resolve
