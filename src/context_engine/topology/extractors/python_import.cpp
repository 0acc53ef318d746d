#include "context_engine/topology/extractors/python_import.h"

#include <cctype>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "context_engine/topology/import_target.h"
#include "core/ascii.h"

namespace quorvane::context_engine::topology::extractors::python_import {

using namespace extractor;

namespace {

constexpr std::string_view kKind = "python_module";

// A relative "from <module> import ..." being read: its package's target and what its names
// reached so far.
struct RelativeFrom {
  std::string module;
  // The file the relative module is read from: the importing file, or for an absolute import of
  // one of the repository's packages a stand-in inside the folder where that package's name starts.
  std::string from_path;
  // The text the edge names when the module names no file.
  std::string text;
  std::optional<import_target::Target> package;
  int64_t line = 0;
  bool parenthesised = false;
  bool named = false;
  bool to_package = false;
};

std::string_view trim_ascii(std::string_view text) { return core::ascii::trim(text, " \t\r"); }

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

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Calls `use` with each dotted module of an "import a.b, c as d" list.
template <typename Use>
void for_each_imported_module(std::string_view text, Use&& use) {
  if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (const auto space = item.find_first_of(" \t"); space != std::string_view::npos) item = item.substr(0, space);
    bool dotted = !item.empty();
    for (std::string_view part = item; dotted && !part.empty();) {
      const auto dot = part.find('.');
      dotted = is_identifier(part.substr(0, dot));
      part = dot == std::string_view::npos ? std::string_view() : part.substr(dot + 1);
      if (dot != std::string_view::npos && part.empty()) dotted = false;
    }
    if (dotted) use(item);
  }
}

std::string_view first_component(std::string_view module) { return module.substr(0, module.find('.')); }

}  // namespace

bool PythonImportExtractor::accepts(std::string_view path) const { return ends_with_any(path, {".py", ".pyi"}); }

ExtractorOutput PythonImportExtractor::extract(std::span<const FileInput> files) const {
  const auto from_re = compile_pattern(
      R"(^\s*from\s+(?:(\.+[A-Za-z_][A-Za-z0-9_.]*|\.+)|([A-Za-z_][A-Za-z0-9_.]*))\s+import\b(.*)$)");
  const auto import_re = compile_pattern(R"(^\s*import\s+([A-Za-z_].*)$)");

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
  auto holds_init = [&](std::string_view folder) {
    return repo.contains(folder.empty() ? std::string("__init__.py") : std::string(folder) + "/__init__.py");
  };
  // Where the name of each top-level package (a folder holding an __init__.py inside no other
  // package) is read from: its parent folder; the shortest path wins, then the first by path.
  std::unordered_map<std::string, std::string> package_folders;
  for (const auto& file : files) {
    const std::string_view path = file.path;
    if (!path.ends_with("/__init__.py")) continue;
    const std::string_view folder = import_target::parent_of(path);
    const std::string_view parent = import_target::parent_of(folder);
    if (holds_init(parent)) continue;
    const std::string name(folder.substr(parent.empty() ? 0 : parent.size() + 1));
    auto [at, fresh] = package_folders.try_emplace(name, folder);
    if (!fresh && (folder.size() < at->second.size() || (folder.size() == at->second.size() && folder < at->second))) {
      at->second = folder;
    }
  }
  for (auto& [name, folder] : package_folders) folder = std::string(import_target::parent_of(folder));

  // A root folder holding an __init__.py is itself a package, whose name the files do not give
  // (a copy of a package rarely keeps its folder's name): it is the name through which the
  // repository's own files import at least two different modules found at the root, when that
  // name is no module or folder at the root itself.
  std::optional<std::string> root_package;
  if (holds_init("")) {
    auto at_root = [&](std::string_view name) {
      const std::string text(name);
      return repo.contains(text + ".py") || repo.contains(text + ".pyi") || holds_init(text);
    };
    std::unordered_map<std::string, std::unordered_set<std::string>> evidence;
    auto weigh = [&](std::string_view module, std::string_view name) {
      const std::string_view first = first_component(module);
      if (at_root(first)) return;
      std::string_view inner = module.size() > first.size() ? module.substr(first.size() + 1) : name;
      inner = first_component(inner);
      if (!inner.empty() && at_root(inner)) evidence[std::string(first)].emplace(inner);
    };
    for (const auto& file : files) {
      if (file.content.find("import") == std::string_view::npos) continue;
      for_each_line(file.content, [&](std::string_view line, int64_t) {
        if (line.find("import") == std::string_view::npos) return;
        re2::StringPiece relative, absolute, names;
        const re2::StringPiece piece(line.data(), line.size());
        if (RE2::PartialMatch(piece, *from_re, &relative, &absolute, &names)) {
          if (absolute.data() == nullptr) return;
          const std::string_view module(absolute.data(), absolute.size());
          if (module.find('.') != std::string_view::npos) {
            weigh(module, {});
          } else {
            for_each_name(std::string_view(names.data(), names.size()), [&](std::string_view name) { weigh(module, name); });
          }
        } else if (RE2::PartialMatch(piece, *import_re, &absolute)) {
          for_each_imported_module(std::string_view(absolute.data(), absolute.size()), [&](std::string_view module) {
            if (module.find('.') != std::string_view::npos) weigh(module, {});
          });
        }
      });
    }
    std::size_t best = 0;
    for (const auto& [name, modules] : evidence) {
      if (modules.size() < 2) continue;
      if (modules.size() > best || (modules.size() == best && name < *root_package)) {
        best = modules.size();
        root_package = name;
      }
    }
  }

  // An absolute module of the repository's own packages, as a relative one: the stand-in file it
  // is read from and the module with its leading dot.
  struct OwnModule {
    std::string from_path;
    std::string module;
  };
  auto own_module = [&](std::string_view module) -> std::optional<OwnModule> {
    const std::string_view first = first_component(module);
    const std::string_view rest = module.substr(first.size());  // "" or ".x.y"
    if (root_package && first == *root_package) return OwnModule{"\x01", rest.empty() ? "." : std::string(rest)};
    auto folder = package_folders.find(std::string(first));
    if (folder == package_folders.end()) return std::nullopt;
    const std::string from = folder->second.empty() ? std::string("\x01") : folder->second + "/\x01";
    return OwnModule{from, "." + std::string(module)};
  };

  ExtractorOutput out;
  for (const auto& file : files) {
    out.nodes.push_back(file_node(kKind, file.path));
    if (file.content.find("import") == std::string_view::npos) continue;
    const NodeRef module = ref(kKind, file.path);
    // The target unless it is the importing file itself.
    auto other = [&](std::optional<std::string> found) -> std::optional<std::string> {
      if (found && *found == file.path) return std::nullopt;
      return found;
    };
    // A "from" import whose names go on over further lines, in parentheses or after a "\".
    std::optional<RelativeFrom> open;
    auto close = [&](RelativeFrom& from) {
      if (from.to_package || !from.named) {
        import_target::emit_import(out, kKind, module, from.text, from.package, file.path, from.line);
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
        if (auto found = other(import_target::resolve_python_submodule(repo, from.from_path, from.module, name))) {
          import_target::emit_import(out, kKind, module, from.text, import_target::Target{std::move(*found)}, file.path,
                                     number);
        } else {
          from.to_package = true;
        }
      });
      return more;
    };
    auto start_from = [&](RelativeFrom from, std::string_view names, int64_t number) {
      from.line = number;
      if (auto found = other(import_target::resolve_python(repo, from.from_path, from.module))) {
        from.package = import_target::Target{std::move(*found)};
      }
      if (take_names(from, names, number)) {
        open = std::move(from);
      } else {
        close(from);
      }
    };
    for_each_line(file.content, [&](std::string_view line, int64_t number) {
      if (open) {
        if (!take_names(*open, line, number)) {
          close(*open);
          open.reset();
        }
        return;
      }
      if (line.find("import") == std::string_view::npos) return;
      if (skip_leading_ws(line).starts_with("#")) return;
      re2::StringPiece relative, absolute, names;
      const re2::StringPiece piece(line.data(), line.size());
      if (!RE2::PartialMatch(piece, *from_re, &relative, &absolute, &names)) {
        // "import a.b": only a module of the repository's own packages, ending at its file.
        if (!RE2::PartialMatch(piece, *import_re, &absolute)) return;
        for_each_imported_module(std::string_view(absolute.data(), absolute.size()), [&](std::string_view name) {
          auto own = own_module(name);
          if (!own) return;
          if (auto found = other(import_target::resolve_python(repo, own->from_path, own->module))) {
            import_target::emit_import(out, kKind, module, name, import_target::Target{std::move(*found)}, file.path,
                                       number);
          }
        });
        return;
      }
      const std::string_view listed(names.data(), names.size());
      if (relative.data() != nullptr) {
        RelativeFrom from;
        from.module.assign(relative.data(), relative.size());
        from.text = from.module;
        from.from_path = std::string(file.path);
        start_from(std::move(from), listed, number);
        return;
      }
      const std::string_view name(absolute.data(), absolute.size());
      const std::string_view first = first_component(name);
      // The repository's own packages: the module's file, and each imported submodule's.
      if (auto own = own_module(name)) {
        RelativeFrom from;
        from.module = std::move(own->module);
        from.from_path = std::move(own->from_path);
        from.text = std::string(name);
        start_from(std::move(from), listed, number);
        return;
      }
      if (!packages.contains(std::string(first))) return;
      import_target::emit_import(out, kKind, module, name, std::nullopt, file.path, number);
    });
    if (open) close(*open);
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::python_import
