#include "context_engine/topology/extractors/rust_use.h"

namespace quorvane::context_engine::topology::extractors::rust_use {

using namespace extractor;

namespace {
constexpr std::string_view kKind = "rust_module";
}

bool RustUseExtractor::accepts(std::string_view path) const { return path.ends_with(".rs"); }

void RustUseExtractor::push_import(ExtractorOutput& out, const import_target::RepoFiles& files, const NodeRef& file,
                                   std::string_view target, std::string_view path, int64_t line) {
  std::optional<import_target::Target> resolved;
  if (auto found = import_target::resolve_rust(files, path, target)) resolved = import_target::Target{std::move(*found)};
  import_target::emit_import(out, kKind, file, target, resolved, path, line);
}

ExtractorOutput RustUseExtractor::extract(std::span<const FileInput> files) const {
  const auto brace_re = compile_pattern(
      R"(^\s*(?:pub(?:\s*\([^)]*\))?\s+)?use\s+((?:crate|super)::[A-Za-z0-9_:]+)::\{([^}]+)\}\s*;)");
  const auto single_re =
      compile_pattern(R"(^\s*(?:pub(?:\s*\([^)]*\))?\s+)?use\s+((?:crate|super)::[A-Za-z0-9_:]+)\s*;)");
  const import_target::RepoFiles repo(files);
  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node(kKind, file.path));
    if (file.content.find("use") == std::string_view::npos) continue;
    const NodeRef module = ref(kKind, file.path);
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (line.find("use") == std::string_view::npos) return;
      const re2::StringPiece text(line.data(), line.size());
      re2::StringPiece base, list;
      if (RE2::PartialMatch(text, *brace_re, &base, &list)) {
        std::string_view rest(list.data(), list.size());
        while (true) {
          const auto comma = rest.find(',');
          const std::string_view piece = trim_unicode_ws(rest.substr(0, comma));
          if (!piece.empty()) {
            push_import(out, repo, module, std::string(base.data(), base.size()) + "::" + std::string(piece), file.path,
                        number);
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        return;
      }
      re2::StringPiece whole;
      if (RE2::PartialMatch(text, *single_re, &whole)) {
        push_import(out, repo, module, std::string_view(whole.data(), whole.size()), file.path, number);
      }
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::rust_use
