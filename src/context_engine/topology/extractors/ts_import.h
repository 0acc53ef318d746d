// TypeScript and JavaScript imports and require calls of local specifiers ("./", "../", "@/")
// become "imports" edges; lines starting with "//" are skipped. A relative specifier that names a
// source file of the repository (extension and index-file probing, import_target::resolve_ts) ends
// at that file's node; any other local specifier at a "ts_module" node named by the specifier.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"
#include "context_engine/topology/import_target.h"

namespace quorvane::context_engine::topology::extractors::ts_import {

class TsImportExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "ts_import"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
  // Emits the edge (and its target node where it has one) when the specifier is local.
  static void push_local_import(extractor::ExtractorOutput& out, const import_target::RepoFiles& files,
                                const extractor::NodeRef& file, std::string_view target, std::string_view path,
                                int64_t line);
};

}  // namespace quorvane::context_engine::topology::extractors::ts_import
