#include "context_engine/topology/extractors/desktop_ipc.h"

#include <algorithm>

namespace quorvane::context_engine::topology::extractors::desktop_ipc {

using namespace extractor;

bool DesktopIpcExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".rs", ".ts", ".tsx"}); }

ExtractorOutput DesktopIpcExtractor::extract(std::span<const FileInput> files) const {
  const auto command_re = compile_pattern(std::string(R"(#\[)") + std::string(kCommandAttribute) +
                                          R"re(\](?s:.){0,200}?fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re");
  const auto invoke_re = compile_pattern(R"re(invoke\s*(?:<[^>]+>)?\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)")re");
  ExtractorOutput out;
  for (const auto& file : files) {
    if (file.path.ends_with(".rs")) {
      if (file.content.find("#[") == std::string_view::npos) continue;
      std::size_t counted_to = 0;
      int64_t line = 1;
      for_each_match(*command_re, file.content, [&](std::span<const std::string_view> groups, std::size_t start) {
        line += std::count(file.content.begin() + static_cast<std::ptrdiff_t>(counted_to),
                           file.content.begin() + static_cast<std::ptrdiff_t>(start), '\n');
        counted_to = start;
        out.nodes.push_back(
            NodeCandidate{"ipc_command", std::string(groups[0]), std::nullopt, std::string(file.path), line, "{}"});
      });
      continue;
    }
    out.nodes.push_back(file_node("ui_module", file.path));
    if (file.content.find("invoke") == std::string_view::npos) continue;
    const NodeRef module = ref("ui_module", file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find("invoke") == std::string_view::npos) return;
      for_each_match(*invoke_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
        out.edges.push_back(edge(module, ref("ipc_command", groups[0]), "invokes_ipc", file.path, number));
      });
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::desktop_ipc
