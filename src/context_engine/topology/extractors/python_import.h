// Python imports: 'from X import' lines with relative modules always, absolute ones whose first
// component names one of the repository's packages (a folder holding an __init__.py, or the root
// itself when it holds one, by the name its files import it through); 'import a.b' lines of those
// packages. An import ends at the file it names (import_target's Python rule, an absolute module
// read from the folder where its package's name starts), else at a "python_module" node of its
// text ('import' lines: nothing); "imports" edges.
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
