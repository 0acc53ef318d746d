// Kotlin and Java imports inside a package the project declares (a package line among a file's
// first 60 lines) become "kotlin_module"/"java_module" target nodes with "imports" edges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::kotlin_import {

class KotlinImportExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "kotlin_import"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::kotlin_import
