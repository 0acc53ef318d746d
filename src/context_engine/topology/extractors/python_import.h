// Python 'from X import' lines: relative modules always, absolute ones whose first component names
// a folder holding an __init__.py; "python_module" target nodes with "imports" edges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::python_import {

class PythonImportExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "python_import"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::python_import
