// The framework route stage ("framework_entry_points"): one route item per route file of a
// file-system-routed web application.
//
// probe_package_for_framework_routes looks at the root and at every package (a folder holding a
// regular package.json, any ASCII case) down to depth 4: its `app` and `pages` folders (any
// case) and src/app, src/pages are walked as Next.js route roots, src/routes as a SvelteKit one;
// then its subfolders are probed unless ignored. A route walk goes ten levels below its route
// root, skips ignored paths, stops at a nested package, and takes Next.js files by exact name
// (page.*, route.*, layout.*, loading/error/not-found.*: kinds page, api, layout, boundary) or
// SvelteKit files by prefix (+page, +layout, +server: page, layout, api). The route is "/" plus
// the folders between the route root and the file. Title "{kind}: {route}"; content {"file",
// "framework", "kind", "route"}. No file is opened; the stage never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended::routes {

std::optional<std::string_view> nextjs_route_kind(std::string_view file_name);
std::optional<std::string_view> sveltekit_route_kind(std::string_view file_name);

// One route tree: `dir` at `depth` below `route_root` (0 for the route root itself).
void walk_nextjs_routes(const repo::RepoRoot& repo, repo::Descent& descent, const std::filesystem::path& route_root,
                        const std::string& dir, const repo::IgnoreSet& ignore, Items& items, std::size_t depth);
void walk_sveltekit_routes(const repo::RepoRoot& repo, repo::Descent& descent, const std::filesystem::path& route_root,
                           const std::string& dir, const repo::IgnoreSet& ignore, Items& items, std::size_t depth);

std::string derive_route_path(const std::filesystem::path& route_root, const std::filesystem::path& file);

bool is_nested_package_boundary(std::span<const repo::DirEntry> entries);

void probe_package_for_framework_routes(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir,
                                        const repo::IgnoreSet& ignore, Items& items, std::size_t depth);

Status scan_framework_entry_points(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages_extended::routes
