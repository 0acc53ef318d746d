// Import targets: which file (or package folder) of the repository an import names, by the
// importing language's own rule, so that an import edge ends at the imported file's node and not
// at a node named by the import's text.
//
// Each resolver takes the repository's source files of that language (RepoFiles: the paths the
// extractor was given) and answers the target's path, or none when the rule names no file of the
// repository (a package from elsewhere, a path leaving the root, a file that is not there) or
// names the importing file itself; the extractor then keeps a node named by the import's text.
// emit_import adds the edge (and, for a folder or an unresolved text, its target node).
// The rules of each language: NOTES.md.
// How it does this, and why: NOTES.md beside this file ("Import targets").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::import_target {

class RepoFiles {
 public:
  explicit RepoFiles(std::span<const extractor::FileInput> files);
  bool contains(std::string_view path) const { return paths_.contains(path); }
  // Folders ("" for the root) that directly hold a file with this suffix.
  std::unordered_set<std::string> folders_holding(std::string_view suffix) const;

 private:
  std::unordered_set<std::string_view> paths_;
};

// The folder part of a path ("" for a file at the root).
std::string_view parent_of(std::string_view path);

// `relative` read from `folder` with "." and ".." applied; none when it climbs above the root.
std::optional<std::string> join_path(std::string_view folder, std::string_view relative);

std::optional<std::string> resolve_ts(const RepoFiles& files, std::string_view importer, std::string_view specifier);
std::optional<std::string> resolve_python(const RepoFiles& files, std::string_view importer, std::string_view module);
// The file of submodule `name` of the package that relative `module` names; none when `name`
// is no submodule there (or `module` names a module file, not a package).
std::optional<std::string> resolve_python_submodule(const RepoFiles& files, std::string_view importer,
                                                    std::string_view module, std::string_view name);
std::optional<std::string> resolve_rust(const RepoFiles& files, std::string_view importer, std::string_view path);

// (module path, folder of its go.mod) pairs.
using GoModules = std::vector<std::pair<std::string, std::string>>;
// The package's folder ("" for the repository root), when it holds a .go file.
std::optional<std::string> resolve_go(const GoModules& modules, const std::unordered_set<std::string>& go_folders,
                                      std::string_view import_path);
// The .go files of each folder, tests left out, in path order.
using GoPackages = std::unordered_map<std::string, std::vector<std::string>>;
GoPackages go_packages(std::span<const extractor::FileInput> files);

struct Target {
  std::string name;
  bool folder = false;
};

// The "imports" edge of one import: to the file node of `target` (a node the extractor emits for
// every file), to a folder node, or, without a target, to a node named by the import's text.
void emit_import(extractor::ExtractorOutput& out, std::string_view kind, const extractor::NodeRef& file,
                 std::string_view text, const std::optional<Target>& target, std::string_view path, int64_t line);

}  // namespace quorvane::context_engine::topology::import_target
