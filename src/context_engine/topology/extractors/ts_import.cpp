#include "context_engine/topology/extractors/ts_import.h"

#include <string.h>

namespace quorvane::context_engine::topology::extractors::ts_import {

using namespace extractor;

namespace {
constexpr std::string_view kKind = "ts_module";

// Where `word` next occurs in `text` at or after `from`; npos when it does not. One search over
// the whole file finds the few lines worth a look faster than a search of every line.
std::size_t ts_next_word(std::string_view text, std::string_view word, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

bool is_local_specifier(std::string_view spec) {
  return (spec.size() >= 2 && (spec.starts_with("./") || spec.starts_with("@/"))) ||
         (spec.size() >= 3 && spec.starts_with("../"));
}
}  // namespace

bool TsImportExtractor::accepts(std::string_view path) const {
  return ends_with_any(path, {".ts", ".js", ".tsx", ".jsx", ".mjs", ".cjs"});
}

void TsImportExtractor::push_local_import(ExtractorOutput& out, const import_target::RepoFiles& files,
                                          const NodeRef& file, std::string_view target, std::string_view path,
                                          int64_t line) {
  if (!is_local_specifier(target)) return;
  std::optional<import_target::Target> resolved;
  if (auto found = import_target::resolve_ts(files, path, target)) resolved = import_target::Target{std::move(*found)};
  import_target::emit_import(out, kKind, file, target, resolved, path, line);
}

ExtractorOutput TsImportExtractor::extract(std::span<const FileInput> files) const {
  const auto import_re = compile_pattern(R"re(^\s*import\s+[^;]*?from\s+["']([^"']+)["'])re");
  const auto require_re = compile_pattern(R"re(require\s*\(\s*["']([^"']+)["']\s*\))re");
  const import_target::RepoFiles repo(files);
  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node(kKind, file.path));
    const NodeRef module = ref(kKind, file.path);
    const std::string_view text = file.content;
    std::size_t next_import = ts_next_word(text, "import", 0);
    std::size_t next_require = ts_next_word(text, "require", 0);
    for_each_line(text, [&](std::string_view line, int64_t number) {
      // Each word's next place in the file is found once and kept until the lines pass it.
      const std::size_t start = static_cast<std::size_t>(line.data() - text.data());
      const std::size_t end = start + line.size();
      if (next_import < start) next_import = ts_next_word(text, "import", start);
      if (next_require < start) next_require = ts_next_word(text, "require", start);
      const bool maybe_import = next_import != std::string_view::npos && next_import + 6 <= end;
      const bool maybe_require = next_require != std::string_view::npos && next_require + 7 <= end;
      if (!maybe_import && !maybe_require) return;
      if (skip_leading_ws(line).starts_with("//")) return;
      if (maybe_import) {
        re2::StringPiece spec;
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *import_re, &spec)) {
          push_local_import(out, repo, module, std::string_view(spec.data(), spec.size()), file.path, number);
        }
      }
      if (maybe_require) {
        for_each_match(*require_re, line, [&](std::span<const std::string_view> groups, std::size_t) {
          push_local_import(out, repo, module, groups[0], file.path, number);
        });
      }
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::ts_import
