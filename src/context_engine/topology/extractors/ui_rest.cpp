#include "context_engine/topology/extractors/ui_rest.h"

#include <fmt/format.h>

namespace quorvane::context_engine::topology::extractors::ui_rest {

using namespace extractor;

namespace {

constexpr std::string_view kUiTree = "App/quorvane/ui/src/";
constexpr std::string_view kApiPrefix = "/api/v1/";

// The query cut off and every trailing "/" removed.
std::string clean_path(std::string_view path) {
  if (auto question = path.find('?'); question != std::string_view::npos) path = path.substr(0, question);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

bool UiRestExtractor::accepts(std::string_view path) const {
  return ends_with_any(path, {".ts", ".tsx"}) && path.find(kUiTree) != std::string_view::npos;
}

ExtractorOutput UiRestExtractor::extract(std::span<const FileInput> files) const {
  const auto request_re = compile_pattern(
      R"re(request\s*<[^>]+>\s*\(\s*"(GET|POST|PUT|DELETE|PATCH)"\s*,\s*[`"']([^`"']+)[`"'])re");
  const auto fetch_re = compile_pattern(R"re(fetch\(\s*[`"']([^`"']*/api/v1/[^`"']+)[`"'])re");
  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node("ui_module", file.path));
    const NodeRef module = ref("ui_module", file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find("request") != std::string_view::npos) {
        for_each_match(*request_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
          const std::string method(groups[0]);
          out.edges.push_back(edge(module, ref("route", clean_path(groups[1]), method), "calls", file.path, number,
                                   fmt::format(R"({{"method":"{}"}})", method)));
        });
      }
      if (line.find("fetch(") != std::string_view::npos) {
        for_each_match(*fetch_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
          std::string_view address = groups[0];
          address.remove_prefix(address.find(kApiPrefix));
          out.edges.push_back(edge(module, ref("route", clean_path(address)), "calls", file.path, number));
        });
      }
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::ui_rest
