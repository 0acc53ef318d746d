#include "context_engine/topology/extractors/python_import.h"

#include <cctype>
#include <optional>
#include <string>
#include <unordered_set>

#include "context_engine/topology/import_target.h"

namespace quorvane::context_engine::topology::extractors::python_import {

using namespace extractor;

namespace {

constexpr std::string_view kKind = "python_module";

// A relative "from <module> import ..." being read: its package's target and what its names
// reached so far.
struct RelativeFrom {
  std::string module;
  std::optional<import_target::Target> package;
  int64_t line = 0;
  bool parenthesised = false;
  bool named = false;
  bool to_package = false;
};

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Calls `use` with each imported name of a name list ("a, b as c, (d," ...): the name before
// any "as", brackets and continuation marks dropped.
template <typename Use>
void for_each_name(std::string_view text, Use&& use) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::string cleaned;
    for (char c : item) {
      if (c != '(' && c != ')' && c != '\\') cleaned += c;
    }
    std::string_view name = trim_ascii(cleaned);
    if (const auto space = name.find_first_of(" \t"); space != std::string_view::npos) name = name.substr(0, space);
    bool identifier = !name.empty();
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) identifier = false;
    }
    if (identifier) use(name);
  }
}

}  // namespace

bool PythonImportExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".py", ".pyi"}); }

ExtractorOutput PythonImportExtractor::extract(std::span<const FileInput> files) const {
  const auto from_re = compile_pattern(
      R"(^\s*from\s+(?:(\.+[A-Za-z_][A-Za-z0-9_.]*|\.+)|([A-Za-z_][A-Za-z0-9_.]*))\s+import\b(.*)$)");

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
    // A relative "from" whose names go on over further lines, in parentheses or after a "\".
    std::optional<RelativeFrom> open;
    auto close = [&](RelativeFrom& from) {
      if (from.to_package || !from.named) {
        import_target::emit_import(out, kKind, module, from.module, from.package, file.path, from.line);
      }
    };
    auto take_names = [&](RelativeFrom& from, std::string_view text, int64_t number) {
      // Each imported name that is a submodule ends at its file; any other at the package.
      if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
      bool more = false;
      if (from.parenthesised) {
        more = text.find(')') == std::string_view::npos;
      } else if (const auto paren = text.find('('); paren != std::string_view::npos) {
        from.parenthesised = true;
        more = text.find(')', paren) == std::string_view::npos;
      } else {
        const std::string_view trimmed = trim_ascii(text);
        more = trimmed.ends_with("\\");
      }
      for_each_name(text, [&](std::string_view name) {
        from.named = true;
        if (auto found = import_target::resolve_python_submodule(repo, file.path, from.module, name)) {
          import_target::emit_import(out, kKind, module, from.module, import_target::Target{std::move(*found)}, file.path,
                                     number);
        } else {
          from.to_package = true;
        }
      });
      return more;
    };
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (open) {
        if (!take_names(*open, line, number)) {
          close(*open);
          open.reset();
        }
        return;
      }
      if (line.find("from") == std::string_view::npos) return;
      if (skip_leading_ws(line).starts_with("#")) return;
      re2::StringPiece relative, absolute, names;
      if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *from_re, &relative, &absolute, &names)) return;
      if (relative.data() != nullptr) {
        RelativeFrom from;
        from.module.assign(relative.data(), relative.size());
        from.line = number;
        if (auto found = import_target::resolve_python(repo, file.path, from.module)) {
          from.package = import_target::Target{std::move(*found)};
        }
        if (take_names(from, std::string_view(names.data(), names.size()), number)) {
          open = std::move(from);
        } else {
          close(from);
        }
        return;
      }
      const std::string_view name(absolute.data(), absolute.size());
      if (!packages.contains(std::string(name.substr(0, name.find('.'))))) return;
      import_target::emit_import(out, kKind, module, name, std::nullopt, file.path, number);
    });
    if (open) close(*open);
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::python_import
