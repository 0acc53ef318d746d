// The agents' context of a scope: what the scope names (a scope name, or a file of the project by
// repo::project_path::locate) and the bundle of it, contents as stored.
//
// "file:<path>", or any scope holding a "/" (scope names are hyphenated domain and feature names),
// is a path; anything else is a scope name. A file of the project is answered with the hook-side
// resolution of context_engine::resolver (its mappings, their scopes, the project level, one
// depends_on hop); the project's folder itself ("file:", ".", the root's own path) with that same
// resolution for no file (the project level); a scope name by the prefix rule of
// context_engine::context_bundle; a path outside the project (a ".." that climbs out, a link
// leading out, an absolute path with no project root) with the project-level nodes only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "context_engine/context_bundle.h"
#include "core/error.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::context_resolve {

struct ResolveTarget {
  enum class Kind { ScopeName, Project, File, Outside };
  Kind kind = Kind::ScopeName;
  std::string path;  // File: project-relative, '/'-separated; ScopeName: the scope; else empty
  bool operator==(const ResolveTarget&) const = default;
};

// What `scope` names; `root` is the project's folder (none: it has none), read only for an
// absolute path.
ResolveTarget resolve_target(std::string_view scope, const std::optional<std::filesystem::path>& root);

// Whether resolve_target needs the project's root for `scope`: an absolute path does.
bool needs_root(std::string_view scope);

// The bundle of `scope` in the project: the root looked up when needed, then the reads on one
// committed state; the first failed read is the error.
// requires: no database lock.
Result<context_engine::context_bundle::ContextBundle> resolve_context(app::state::AppState& state,
                                                                      std::string_view project_id,
                                                                      std::string_view scope);

}  // namespace quorvane::workflows::context_resolve
