#include "context_engine/topology/import_target.h"

#include <algorithm>
#include <array>

namespace quorvane::context_engine::topology::import_target {

namespace {

using extractor::FileInput;

constexpr std::array<std::string_view, 7> kTsExtensions = {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs"};

std::string child(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The answer unless it is the importing file itself: a file importing itself names no other file.
std::optional<std::string> other_than(std::string_view importer, std::optional<std::string> found) {
  if (found && *found == importer) return std::nullopt;
  return found;
}

std::optional<std::string> first_present(const RepoFiles& files, std::initializer_list<std::string> candidates) {
  for (const auto& candidate : candidates) {
    if (files.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- Rust ---------------------------------------------------------------------------------------

bool is_root_name(std::string_view name) { return name == "lib.rs" || name == "main.rs" || name == "mod.rs"; }

// The nearest folder up from the file that holds a crate root (lib.rs or main.rs).
std::optional<std::string> crate_folder(const RepoFiles& files, std::string_view importer) {
  std::string_view folder = parent_of(importer);
  while (true) {
    if (files.contains(child(folder, "lib.rs")) || files.contains(child(folder, "main.rs"))) return std::string(folder);
    if (folder.empty()) return std::nullopt;
    folder = parent_of(folder);
  }
}

// The crate root file: main.rs for main.rs itself, else lib.rs where there is one.
std::string crate_root_file(const RepoFiles& files, std::string_view folder, std::string_view importer) {
  const std::string main = child(folder, "main.rs");
  if (importer == main) return main;
  const std::string lib = child(folder, "lib.rs");
  return files.contains(lib) ? lib : main;
}

// The folder that holds the submodules of the file's module.
std::string module_folder(std::string_view file) {
  const std::string_view name = base_name(file);
  const std::string_view parent = parent_of(file);
  if (is_root_name(name)) return std::string(parent);
  return child(parent, name.substr(0, name.size() - 3));
}

// The file of the module whose submodules live in `folder`.
std::optional<std::string> module_file(const RepoFiles& files, std::string_view folder,
                                       const std::optional<std::string>& crate, std::string_view importer) {
  if (crate && folder == *crate) return crate_root_file(files, folder, importer);
  if (auto own = child(folder, "mod.rs"); files.contains(own)) return own;
  if (folder.empty()) return std::nullopt;
  if (auto sibling = std::string(folder) + ".rs"; files.contains(sibling)) return sibling;
  return std::nullopt;
}

// The segment's module name: "b as c" is b; "self" and globs name no further module.
std::string_view segment_name(std::string_view segment) {
  while (!segment.empty() && (segment.front() == ' ' || segment.front() == '\t')) segment.remove_prefix(1);
  const auto space = segment.find_first_of(" \t");
  return space == std::string_view::npos ? segment : segment.substr(0, space);
}

}  // namespace

RepoFiles::RepoFiles(std::span<const FileInput> files) {
  paths_.reserve(files.size());
  for (const auto& file : files) paths_.insert(file.path);
}

std::unordered_set<std::string> RepoFiles::folders_holding(std::string_view suffix) const {
  std::unordered_set<std::string> folders;
  for (auto path : paths_) {
    if (path.ends_with(suffix)) folders.emplace(parent_of(path));
  }
  return folders;
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::optional<std::string> join_path(std::string_view folder, std::string_view relative) {
  std::vector<std::string_view> parts;
  auto take = [&](std::string_view text) {
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    return true;
  };
  if (!take(folder) || !take(relative)) return std::nullopt;
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::optional<std::string> resolve_ts(const RepoFiles& files, std::string_view importer, std::string_view specifier) {
  if (!specifier.starts_with("./") && !specifier.starts_with("../")) return std::nullopt;
  auto joined = join_path(parent_of(importer), specifier);
  if (!joined) return std::nullopt;
  const std::string& path = *joined;
  auto found = [&]() -> std::optional<std::string> {
    if (!specifier.ends_with("/")) {
      if (!path.empty() && files.contains(path)) return path;
      // Sources compiled to ".js" are imported by the name they compile to.
      for (auto [js, ts] : {std::pair<std::string_view, std::string_view>{".js", ".ts"},
                            {".js", ".tsx"}, {".jsx", ".tsx"}, {".mjs", ".mts"}, {".cjs", ".cts"}}) {
        if (path.ends_with(js)) {
          if (auto source = path.substr(0, path.size() - js.size()) + std::string(ts); files.contains(source)) {
            return source;
          }
        }
      }
      if (!path.empty()) {
        for (auto extension : kTsExtensions) {
          if (auto candidate = path + std::string(extension); files.contains(candidate)) return candidate;
        }
      }
    }
    for (auto extension : kTsExtensions) {
      if (auto candidate = child(path, "index" + std::string(extension)); files.contains(candidate)) return candidate;
    }
    return std::nullopt;
  }();
  return other_than(importer, std::move(found));
}

std::optional<std::string> resolve_python(const RepoFiles& files, std::string_view importer, std::string_view module) {
  std::size_t dots = 0;
  while (dots < module.size() && module[dots] == '.') ++dots;
  if (dots == 0) return std::nullopt;
  std::string folder(parent_of(importer));
  for (std::size_t up = 1; up < dots; ++up) {
    if (folder.empty()) return std::nullopt;
    folder = std::string(parent_of(folder));
  }
  std::string rest(module.substr(dots));
  if (rest.empty()) {
    return other_than(importer, first_present(files, {child(folder, "__init__.py"), child(folder, "__init__.pyi")}));
  }
  for (auto& c : rest) {
    if (c == '.') c = '/';
  }
  const std::string path = child(folder, rest);
  return other_than(importer, first_present(files, {path + "/__init__.py", path + ".py", path + "/__init__.pyi",
                                                    path + ".pyi"}));
}

std::optional<std::string> resolve_python_submodule(const RepoFiles& files, std::string_view importer,
                                                    std::string_view module, std::string_view name) {
  std::size_t dots = 0;
  while (dots < module.size() && module[dots] == '.') ++dots;
  if (dots == 0 || name.empty() || name == "*") return std::nullopt;
  std::string folder(parent_of(importer));
  for (std::size_t up = 1; up < dots; ++up) {
    if (folder.empty()) return std::nullopt;
    folder = std::string(parent_of(folder));
  }
  std::string rest(module.substr(dots));
  if (!rest.empty()) {
    for (auto& c : rest) {
      if (c == '.') c = '/';
    }
    // A module file's names are its own attributes, never submodules.
    if (files.contains(child(folder, rest) + ".py") || files.contains(child(folder, rest) + ".pyi")) return std::nullopt;
    folder = child(folder, rest);
  }
  const std::string path = child(folder, name);
  return other_than(importer, first_present(files, {path + ".py", path + "/__init__.py", path + ".pyi",
                                                    path + "/__init__.pyi"}));
}

std::optional<std::string> resolve_rust(const RepoFiles& files, std::string_view importer, std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const auto at = path.find("::");
    segments.push_back(path.substr(0, at));
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 2);
  }
  const auto crate = crate_folder(files, importer);
  std::size_t next = 0;
  std::string folder;
  if (segments[0] == "crate") {
    if (!crate) return std::nullopt;
    folder = *crate;
    next = 1;
  } else {
    folder = module_folder(importer);
    while (next < segments.size() && segments[next] == "super") {
      if ((crate && folder == *crate) || folder.empty()) return std::nullopt;
      folder = std::string(parent_of(folder));
      ++next;
    }
    if (next == 0) return std::nullopt;
  }
  auto current = module_file(files, folder, crate, importer);
  for (; next < segments.size(); ++next) {
    const std::string_view name = segment_name(segments[next]);
    if (name.empty() || name == "self" || name == "super" || name == "crate") break;
    const std::string inner = child(folder, name);
    if (auto file = inner + ".rs"; files.contains(file)) {
      current = file;
    } else if (auto own = inner + "/mod.rs"; files.contains(own)) {
      current = own;
    } else {
      break;
    }
    folder = inner;
  }
  return other_than(importer, std::move(current));
}

std::optional<std::string> resolve_go(const GoModules& modules, const std::unordered_set<std::string>& go_folders,
                                      std::string_view import_path) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& module : modules) {
    const std::string& name = module.first;
    const bool inside = import_path == name || (import_path.starts_with(name) && import_path.size() > name.size() &&
                                                import_path[name.size()] == '/');
    if (inside && (!best || name.size() > best->first.size())) best = &module;
  }
  if (!best) return std::nullopt;
  const std::string_view rest = import_path.substr(std::min(import_path.size(), best->first.size() + 1));
  auto folder = join_path(best->second, rest);
  if (!folder || !go_folders.contains(*folder)) return std::nullopt;
  return folder;
}

GoPackages go_packages(std::span<const FileInput> files) {
  GoPackages packages;
  for (const auto& file : files) {
    if (!file.path.ends_with(".go") || file.path.ends_with("_test.go")) continue;
    packages[std::string(parent_of(file.path))].emplace_back(file.path);
  }
  for (auto& [folder, paths] : packages) std::sort(paths.begin(), paths.end());
  return packages;
}

void emit_import(extractor::ExtractorOutput& out, std::string_view kind, const extractor::NodeRef& file,
                 std::string_view text, const std::optional<Target>& target, std::string_view path, int64_t line) {
  // A file's node is emitted for every file with its place; a second candidate of it here would
  // overwrite that place, so only folders and unresolved texts get a target node.
  if (!target) {
    out.nodes.push_back(extractor::target_node(kind, text));
    out.edges.push_back(extractor::edge(file, extractor::ref(kind, text), "imports", path, line));
    return;
  }
  if (target->folder) out.nodes.push_back(extractor::target_node(kind, target->name));
  out.edges.push_back(extractor::edge(file, extractor::ref(kind, target->name), "imports", path, line));
}

}  // namespace quorvane::context_engine::topology::import_target
