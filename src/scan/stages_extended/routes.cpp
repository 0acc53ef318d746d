#include "scan/stages_extended/routes.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended::routes {

namespace fs = std::filesystem;

namespace {

using KindOf = std::optional<std::string_view> (*)(std::string_view);

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNextRouteFiles = {{
    {"page.ts", "page"},
    {"page.js", "page"},
    {"page.tsx", "page"},
    {"page.jsx", "page"},
    {"route.ts", "api"},
    {"route.js", "api"},
    {"route.tsx", "api"},
    {"layout.ts", "layout"},
    {"layout.js", "layout"},
    {"layout.tsx", "layout"},
    {"layout.jsx", "layout"},
    {"loading.ts", "boundary"},
    {"loading.tsx", "boundary"},
    {"error.ts", "boundary"},
    {"error.tsx", "boundary"},
    {"not-found.ts", "boundary"},
    {"not-found.tsx", "boundary"},
}};

// One route tree of one framework.
struct RouteWalk {
  const repo::RepoRoot& repo;
  repo::Descent& descent;
  const repo::IgnoreSet& ignore;
  Items& items;
  const fs::path& route_root;
  KindOf kind_of;
  std::string_view framework;

  void walk(const std::string& dir, std::size_t depth) {
    if (depth > 10) return;
    const auto listing = repo.read_dir_entries(dir);
    if (depth > 0 && is_nested_package_boundary(listing)) return;
    for (const auto& entry : listing) {
      // The name test comes first: it settles most files without the path test.
      std::optional<std::string_view> kind;
      if (entry.is_file()) {
        kind = kind_of(entry.name);
        if (!kind) continue;
      } else if (!entry.is_dir()) {
        continue;
      }
      const std::string& relative = entry.relative;
      if (repo::is_ignored(relative, ignore)) continue;
      if (entry.is_dir()) {
        if (auto step = descent.enter(entry)) walk(entry.path, depth + 1);
        continue;
      }
      std::string route = derive_route_path(route_root, entry.path);
      nlohmann::json content = nlohmann::json::object();
      content["file"] = relative;
      content["framework"] = framework;
      content["kind"] = *kind;
      content["route"] = route;
      items.push_back({"route", relative, std::string(*kind) + ": " + route, compact_json(content), 1.0});
    }
  }
};

}  // namespace

void walk_nextjs_routes(const repo::RepoRoot& repo, repo::Descent& descent, const fs::path& route_root, const std::string& dir,
                        const repo::IgnoreSet& ignore, Items& items, std::size_t depth) {
  RouteWalk{repo, descent, ignore, items, route_root, nextjs_route_kind, "next"}.walk(dir, depth);
}

void walk_sveltekit_routes(const repo::RepoRoot& repo, repo::Descent& descent, const fs::path& route_root, const std::string& dir,
                           const repo::IgnoreSet& ignore, Items& items, std::size_t depth) {
  RouteWalk{repo, descent, ignore, items, route_root, sveltekit_route_kind, "sveltekit"}.walk(dir, depth);
}

std::optional<std::string_view> nextjs_route_kind(std::string_view file_name) {
  for (const auto& [name, kind] : kNextRouteFiles) {
    if (file_name == name) return kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> sveltekit_route_kind(std::string_view file_name) {
  if (file_name.starts_with("+page")) return "page";
  if (file_name.starts_with("+layout")) return "layout";
  if (file_name.starts_with("+server")) return "api";
  return std::nullopt;
}

std::string derive_route_path(const fs::path& route_root, const fs::path& file) {
  std::string relative = repo::to_relative(route_root, file);
  auto slash = relative.rfind('/');
  if (slash == std::string::npos) return "/";
  // Appended in place: GCC's Release build cannot bound the size of "/" + substr(...) and warns
  // of an impossible copy.
  std::string path(1, '/');
  path.append(relative, 0, slash);
  return path;
}

bool is_nested_package_boundary(std::span<const repo::DirEntry> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const repo::DirEntry& entry) {
    return entry.is_file() && repo::iequals_ascii(entry.name, "package.json");
  });
}

void probe_package_for_framework_routes(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir,
                                        const repo::IgnoreSet& ignore, Items& items, std::size_t depth) {
  if (depth > 4) return;
  const auto listing = repo.read_dir_entries(dir);
  if (is_nested_package_boundary(listing) || depth == 0) {
    for (const auto& entry : listing) {
      if (entry.is_dir() && (repo::iequals_ascii(entry.name, "app") || repo::iequals_ascii(entry.name, "pages"))) {
        if (auto step = descent.enter(entry))
          walk_nextjs_routes(repo, descent, entry.path, entry.path, ignore, items, 0);
      }
    }
    for (std::string_view leaf : {"app", "pages"}) {
      for (const auto& root : repo::resolve_nested_const(repo, dir, {"src", leaf}, true)) {
        if (auto step = descent.enter(root)) walk_nextjs_routes(repo, descent, root, root.native(), ignore, items, 0);
      }
    }
    for (const auto& root : repo::resolve_nested_const(repo, dir, {"src", "routes"}, true)) {
      if (auto step = descent.enter(root)) walk_sveltekit_routes(repo, descent, root, root.native(), ignore, items, 0);
    }
  }
  for (const auto& entry : listing) {
    if (!entry.is_dir()) continue;
    if (repo::is_ignored(entry.relative, ignore)) continue;
    if (auto step = descent.enter(entry)) {
      probe_package_for_framework_routes(repo, descent, entry.path, ignore, items, depth + 1);
    }
  }
}

Status scan_framework_entry_points(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  repo::Descent descent(repo);
  probe_package_for_framework_routes(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "framework_entry_points"}});
  return {};
}

}  // namespace quorvane::scan::stages_extended::routes
