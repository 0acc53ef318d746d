// Go imports inside the project's own modules (module lines of the go.mod files among the
// accepted files) become "imports" edges; go.mod files yield no node. An import naming a package
// folder of the repository (import_target::resolve_go) ends at each of the package's files: one
// edge to the "go_module" node of every .go file of the folder but its tests. Any other ends at
// a "go_module" node named by the import path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "context_engine/topology/extractor.h"
#include "context_engine/topology/import_target.h"

namespace quorvane::context_engine::topology::extractors::go_import {

class GoImportExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "go_import"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
  // Emits the target and its edge when the path lies in one of the module paths.
  static void push_if_in_project(extractor::ExtractorOutput& out, const extractor::NodeRef& file, std::string_view target,
                                 std::string_view path, int64_t line, const import_target::GoModules& modules,
                                 const std::unordered_set<std::string>& go_folders,
                                 const import_target::GoPackages& packages);
};

}  // namespace quorvane::context_engine::topology::extractors::go_import
