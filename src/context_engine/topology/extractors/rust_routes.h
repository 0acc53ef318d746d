// Route registrations `.route("path", get(handler))` in Rust server code: a "route" node (method
// as qualifier), a "handler" node and a "routes_to" edge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::rust_routes {

class RustRoutesExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "rust_routes"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::rust_routes
