// Desktop IPC commands (Rust functions under the shell's command attribute) and the TypeScript
// files that invoke them: "ipc_command" and "ui_module" nodes, "invokes_ipc" edges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::desktop_ipc {

class DesktopIpcExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "desktop_ipc"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
  // The attribute that marks a Rust function as a command of the desktop shell.
  static constexpr std::string_view kCommandAttribute = "tauri::command";
};

}  // namespace quorvane::context_engine::topology::extractors::desktop_ipc
