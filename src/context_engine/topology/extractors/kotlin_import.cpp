#include "context_engine/topology/extractors/kotlin_import.h"

#include <string_view>
#include <unordered_set>

namespace quorvane::context_engine::topology::extractors::kotlin_import {

using namespace extractor;

namespace {
constexpr int64_t kPackageLineWindow = 60;

// Whether the name is one of the packages or lies inside one: the name itself or the part before
// one of its dots is a package. One lookup per dot of the name, however many packages the
// repository declares (a large one declares one per folder).
bool in_package(std::string_view name, const std::unordered_set<std::string_view>& packages) {
  if (packages.contains(name)) return true;
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (packages.contains(name.substr(0, dot))) return true;
  }
  return false;
}
}  // namespace

bool KotlinImportExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".kt", ".kts", ".java"}); }

ExtractorOutput KotlinImportExtractor::extract(std::span<const FileInput> files) const {
  const auto package_re = compile_pattern(R"(^\s*package\s+([A-Za-z_][A-Za-z0-9_.]*))");
  const auto import_re = compile_pattern(R"(^\s*import\s+([A-Za-z_][A-Za-z0-9_.]*\.[A-Za-z_*][A-Za-z0-9_*]*))");

  std::vector<std::string> packages;
  for (const auto& file : files) {
    bool found = false;
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (found || number > kPackageLineWindow || line.find("package") == std::string_view::npos) return;
      re2::StringPiece name;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *package_re, &name)) {
        packages.emplace_back(name.data(), name.size());
        found = true;
      }
    });
  }

  const std::unordered_set<std::string_view> declared(packages.begin(), packages.end());
  ExtractorOutput out;
  for (const auto& file : files) {
    const std::string_view kind = file.path.ends_with(".java") ? "java_module" : "kotlin_module";
    out.nodes.push_back(file_node(kind, file.path));
    if (packages.empty()) continue;
    const NodeRef module = ref(kind, file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find("import") == std::string_view::npos) return;
      const std::string_view rest = skip_leading_ws(line);
      if (rest.starts_with("//") || rest.starts_with("/*")) return;
      re2::StringPiece name;
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *import_re, &name)) return;
      const std::string_view target(name.data(), name.size());
      if (!in_package(target, declared)) return;
      out.nodes.push_back(target_node(kind, target));
      out.edges.push_back(edge(module, ref(kind, target), "imports", file.path, number));
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::kotlin_import
