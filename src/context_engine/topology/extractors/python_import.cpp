#include "context_engine/topology/extractors/python_import.h"

#include <unordered_set>

#include "context_engine/topology/import_target.h"

namespace quorvane::context_engine::topology::extractors::python_import {

using namespace extractor;

namespace {
constexpr std::string_view kKind = "python_module";
}

bool PythonImportExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".py", ".pyi"}); }

ExtractorOutput PythonImportExtractor::extract(std::span<const FileInput> files) const {
  const auto from_re = compile_pattern(
      R"(^\s*from\s+(?:(\.+[A-Za-z_][A-Za-z0-9_.]*|\.+)|([A-Za-z_][A-Za-z0-9_.]*))\s+import\b)");

  // Packages: the names of folders that directly hold an __init__.py.
  std::unordered_set<std::string> packages;
  for (const auto& file : files) {
    std::string path(file.path);
    for (auto& c : path) {
      if (c == '\\') c = '/';
    }
    std::string_view view(path);
    const auto slash = view.rfind('/');
    if (slash == std::string_view::npos || view.substr(slash + 1) != "__init__.py") continue;
    const std::string_view parent = view.substr(0, slash);
    const auto before = parent.rfind('/');
    const std::string_view name = before == std::string_view::npos ? parent : parent.substr(before + 1);
    if (!name.empty()) packages.emplace(name);
  }

  const import_target::RepoFiles repo(files);
  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node(kKind, file.path));
    if (file.content.find("from") == std::string_view::npos) continue;
    const NodeRef module = ref(kKind, file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find("from") == std::string_view::npos) return;
      if (skip_leading_ws(line).starts_with("#")) return;
      re2::StringPiece relative, absolute;
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *from_re, &relative, &absolute)) return;
      std::string target;
      std::optional<import_target::Target> resolved;
      if (relative.data() != nullptr) {
        target.assign(relative.data(), relative.size());
        if (auto found = import_target::resolve_python(repo, file.path, target)) {
          resolved = import_target::Target{std::move(*found)};
        }
      } else {
        const std::string_view name(absolute.data(), absolute.size());
        if (!packages.contains(std::string(name.substr(0, name.find('.'))))) return;
        target = name;
      }
      import_target::emit_import(out, kKind, module, target, resolved, file.path, number);
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::python_import
