#include "context_engine/topology/extractors/rust_routes.h"

#include <fmt/format.h>

namespace quorvane::context_engine::topology::extractors::rust_routes {

using namespace extractor;

bool RustRoutesExtractor::accepts(std::string_view path) const {
  return path.ends_with(".rs") && (path.find("/api/") != std::string_view::npos ||
                                   path.find("routes") != std::string_view::npos ||
                                   path.find("handlers") != std::string_view::npos);
}

ExtractorOutput RustRoutesExtractor::extract(std::span<const FileInput> files) const {
  const auto route_re = compile_pattern(
      R"re(\.route\(\s*"([^"]+)"\s*,\s*(get|post|put|delete|patch)\(([A-Za-z0-9_:]+)\s*\))re");
  ExtractorOutput out;
  for (const auto& file : files) {
    if (file.content.find(".route(") == std::string_view::npos) continue;
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find(".route(") == std::string_view::npos) return;
      if (skip_leading_ws(line).starts_with("//")) return;
      for_each_match(*route_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
        std::string method(groups[1]);
        for (auto& c : method) c = static_cast<char>(c - 'a' + 'A');
        const std::string path(groups[0]);
        const std::string handler(groups[2]);
        out.edges.push_back(edge(ref("route", path, method), ref("handler", handler), "routes_to", file.path, number));
        out.nodes.push_back(NodeCandidate{"route", path, method, std::string(file.path), number,
                                          fmt::format(R"({{"method":"{}"}})", method)});
        out.nodes.push_back(NodeCandidate{"handler", handler, std::nullopt, std::string(file.path), number, "{}"});
      });
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::rust_routes
