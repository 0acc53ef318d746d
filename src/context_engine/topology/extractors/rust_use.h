// Rust `use crate::…`/`use super::…` lines (one level of braces joined) become "imports" edges from
// the file's module node: to the node of the module file the path names
// (import_target::resolve_rust) where it names one, else to a "rust_module" node named by the path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"
#include "context_engine/topology/import_target.h"

namespace quorvane::context_engine::topology::extractors::rust_use {

class RustUseExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "rust_use"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
  static void push_import(extractor::ExtractorOutput& out, const import_target::RepoFiles& files,
                          const extractor::NodeRef& file, std::string_view target, std::string_view path, int64_t line);
};

}  // namespace quorvane::context_engine::topology::extractors::rust_use
