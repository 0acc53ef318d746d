#include "context_engine/topology/extractors/sidecar_ipc.h"

namespace quorvane::context_engine::topology::extractors::sidecar_ipc {

using namespace extractor;

namespace {
constexpr std::string_view kSidecarTree = "App/quorvane/sidecar/src/";
}

bool SidecarIpcExtractor::accepts(std::string_view path) const {
  return path.starts_with(kSidecarTree) || path.ends_with(".rs");
}

ExtractorOutput SidecarIpcExtractor::extract(std::span<const FileInput> files) const {
  const auto case_re = compile_pattern(R"re(case\s+"([A-Za-z][A-Za-z0-9_\-]*)")re");
  const auto kind_re = compile_pattern(R"re(kind\s*:\s*"([A-Za-z][A-Za-z0-9_\-]*)")re");
  const auto dispatch_re = compile_pattern(R"re(dispatch\s*\(\s*"([A-Za-z][A-Za-z0-9_\-]*)")re");
  ExtractorOutput out;
  for (const auto& file : files) {
    if (file.path.starts_with(kSidecarTree)) {
      if (file.content.find("case") == std::string_view::npos) continue;
      for_each_line(file.content, [&](std::string_view line, int64_t number) {
        if (line.find("case") == std::string_view::npos) return;
        for_each_match(*case_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
          out.nodes.push_back(
              NodeCandidate{"sidecar_handler", std::string(groups[0]), std::nullopt, std::string(file.path), number, "{}"});
        });
      });
      continue;
    }
    if (!file.path.ends_with(".rs")) continue;
    out.nodes.push_back(file_node("rust_module", file.path));
    const bool any_kind = file.content.find("kind") != std::string_view::npos;
    const bool any_dispatch = file.content.find("dispatch") != std::string_view::npos;
    if (!any_kind && !any_dispatch) continue;
    const NodeRef module = ref("rust_module", file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      auto send = [&](std::span<const std::string_view> groups, std::size_t) {
        out.edges.push_back(edge(module, ref("sidecar_handler", groups[0]), "sends_to_sidecar", file.path, number));
      };
      if (any_kind && line.find("kind") != std::string_view::npos) for_each_match(*kind_re, line, send);
      if (any_dispatch && line.find("dispatch") != std::string_view::npos) for_each_match(*dispatch_re, line, send);
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::sidecar_ipc
