#include "context_engine/topology/extractors/go_import.h"

namespace quorvane::context_engine::topology::extractors::go_import {

using namespace extractor;

namespace {
constexpr std::string_view kKind = "go_module";
constexpr int64_t kModuleLineWindow = 20;
}  // namespace

bool GoImportExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".go", "go.mod"}); }

void GoImportExtractor::push_if_in_project(ExtractorOutput& out, const NodeRef& file, std::string_view target,
                                           std::string_view path, int64_t line,
                                           const import_target::GoModules& modules,
                                           const std::unordered_set<std::string>& go_folders,
                                           const import_target::GoPackages& packages) {
  bool inside = false;
  for (const auto& [module, folder] : modules) {
    if (target == module || (target.starts_with(module) && target.size() > module.size() && target[module.size()] == '/')) {
      inside = true;
      break;
    }
  }
  if (!inside) return;
  if (auto folder = import_target::resolve_go(modules, go_folders, target)) {
    if (auto package = packages.find(*folder); package != packages.end()) {
      for (const auto& member : package->second) {
        if (member == path) continue;
        import_target::emit_import(out, kKind, file, target, import_target::Target{member}, path, line);
      }
      return;
    }
  }
  import_target::emit_import(out, kKind, file, target, std::nullopt, path, line);
}

ExtractorOutput GoImportExtractor::extract(std::span<const FileInput> files) const {
  const auto module_re = compile_pattern(R"(^\s*module\s+([A-Za-z0-9_./\-]+))");
  const auto import_re = compile_pattern(R"re(^\s*import\s+(?:[A-Za-z_][A-Za-z0-9_]*\s+)?"([^"]+)")re");
  const auto block_line_re = compile_pattern(R"re(^\s*(?:[A-Za-z_][A-Za-z0-9_]*\s+)?"([^"]+)")re");
  const auto block_start_re = compile_pattern(R"(^\s*import\s*\()");

  import_target::GoModules modules;
  for (const auto& file : files) {
    if (!file.path.ends_with("go.mod")) continue;
    bool found = false;
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (found || number > kModuleLineWindow) return;
      re2::StringPiece path;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *module_re, &path)) {
        modules.emplace_back(std::string(path.data(), path.size()), std::string(import_target::parent_of(file.path)));
        found = true;
      }
    });
  }

  const auto go_folders = import_target::RepoFiles(files).folders_holding(".go");
  const auto packages = import_target::go_packages(files);
  ExtractorOutput out;
  for (const auto& file : files) {
    if (file.path.ends_with("go.mod")) continue;
    out.nodes.push_back(file_node(kKind, file.path));
    if (modules.empty()) continue;
    const NodeRef module = ref(kKind, file.path);
    bool in_block = false;
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      const std::string_view rest = skip_leading_ws(line);
      if (rest.starts_with("//")) return;
      const re2::StringPiece text(line.data(), line.size());
      re2::StringPiece path;
      if (in_block) {
        if (rest.starts_with(")")) {
          in_block = false;
          return;
        }
        if (RE2::PartialMatch(text, *block_line_re, &path)) {
          push_if_in_project(out, module, std::string_view(path.data(), path.size()), file.path, number, modules, go_folders, packages);
        }
        return;
      }
      if (line.find("import") == std::string_view::npos) return;
      if (RE2::PartialMatch(text, *block_start_re)) {
        in_block = true;
        return;
      }
      if (RE2::PartialMatch(text, *import_re, &path)) {
        push_if_in_project(out, module, std::string_view(path.data(), path.size()), file.path, number, modules, go_folders, packages);
      }
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::go_import
