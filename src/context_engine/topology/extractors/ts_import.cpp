#include "context_engine/topology/extractors/ts_import.h"

namespace quorvane::context_engine::topology::extractors::ts_import {

using namespace extractor;

namespace {
constexpr std::string_view kKind = "ts_module";

bool is_local_specifier(std::string_view spec) {
  return (spec.size() >= 2 && (spec.starts_with("./") || spec.starts_with("@/"))) ||
         (spec.size() >= 3 && spec.starts_with("../"));
}
}  // namespace

bool TsImportExtractor::accepts(std::string_view path) const {
  return ends_with_any(path, {".ts", ".js", ".tsx", ".jsx", ".mjs", ".cjs"});
}

void TsImportExtractor::push_local_import(ExtractorOutput& out, const NodeRef& file, std::string_view target,
                                          std::string_view path, int64_t line) {
  if (!is_local_specifier(target)) return;
  out.nodes.push_back(target_node(kKind, target));
  out.edges.push_back(edge(file, ref(kKind, target), "imports", path, line));
}

ExtractorOutput TsImportExtractor::extract(std::span<const FileInput> files) const {
  const auto import_re = compile_pattern(R"re(^\s*import\s+[^;]*?from\s+["']([^"']+)["'])re");
  const auto require_re = compile_pattern(R"re(require\s*\(\s*["']([^"']+)["']\s*\))re");
  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node(kKind, file.path));
    const NodeRef module = ref(kKind, file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      const bool maybe_import = line.find("import") != std::string_view::npos;
      const bool maybe_require = line.find("require") != std::string_view::npos;
      if (!maybe_import && !maybe_require) return;
      if (skip_leading_ws(line).starts_with("//")) return;
      if (maybe_import) {
        re2::StringPiece spec;
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *import_re, &spec)) {
          push_local_import(out, module, std::string_view(spec.data(), spec.size()), file.path, number);
        }
      }
      if (maybe_require) {
        for_each_match(*require_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
          push_local_import(out, module, groups[0], file.path, number);
        });
      }
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::ts_import
