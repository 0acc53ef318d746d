// Handlers the sidecar's sources declare (`case "name"`) and the Rust modules that send to them
// (`kind: "name"`, `dispatch("name"`): "sidecar_handler" and "rust_module" nodes,
// "sends_to_sidecar" edges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::sidecar_ipc {

class SidecarIpcExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "sidecar_ipc"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::sidecar_ipc
