// TypeScript and JavaScript imports and require calls of local specifiers ("./", "../", "@/") become
// "ts_module" target nodes with "imports" edges; lines starting with "//" are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::ts_import {

class TsImportExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "ts_import"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
  // Emits the target and its edge when the specifier is local.
  static void push_local_import(extractor::ExtractorOutput& out, const extractor::NodeRef& file, std::string_view target,
                                std::string_view path, int64_t line);
};

}  // namespace quorvane::context_engine::topology::extractors::ts_import
