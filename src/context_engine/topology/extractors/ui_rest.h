// HTTP calls of the web interface (`request<T>("GET", "/path")`, `fetch("…/api/v1/…")`): a
// "ui_module" node per file and "calls" edges to the route identities they name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::ui_rest {

class UiRestExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "ui_rest"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::ui_rest
