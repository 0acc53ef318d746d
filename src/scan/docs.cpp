/*
 * Turns a repository's prose files into items with a category, a text preview and a confidence,
 * and reports through the flags which categories turned up. One DocWalk runs several passes, from
 * fixed root names through documentation folders and monorepo containers to loose root files and
 * package folders. The passes find files; append alone reads them, strips managed blocks, sets the
 * flags and records the path. Passes after the first go through take, which drops paths already
 * recorded, so the order of passes decides the category and confidence a file gets.
 */
#include "scan/docs.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/marker_block.h"
#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages {

namespace fs = std::filesystem;

namespace {

// The category of a file matched here comes from this table, not from classify_md, and its
// confidence is 1.0 instead of 0.9.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> ROOT_DOC_FILES = {{
    {"README.md", "doc"},
    {"ARCHITECTURE.md", "architecture"},
    {"CONTRIBUTING.md", "doc"},
    {"CHANGELOG.md", "doc"},
    {"HISTORY.md", "doc"},
    {"NEWS.md", "doc"},
    {"SECURITY.md", "doc"},
    {"CODE_OF_CONDUCT.md", "doc"},
    {"LICENSE", "doc"},
    {"LICENSE.md", "doc"},
    {"LICENSE.txt", "doc"},
    {"COPYING", "doc"},
    {"NOTICE", "doc"},
    {"TODO.md", "doc"},
    {"TODOS.md", "doc"},
    {"TODO-BEFORE-RELEASE.md", "doc"},
    {"ROADMAP.md", "doc"},
}};

// An entry with a slash is a path from the root: is_single_doc_dir passes over it and run resolves
// it part by part.
constexpr std::array<std::string_view, 9> DOC_DIR_NAMES = {
    "docs", "doc", "documentation", "adr", "decisions", ".cursor", ".github/copilot", "content", "plans"};

constexpr std::array<std::string_view, 7> MONOREPO_CONTAINER_DIRS = {"app",      "apps",    "packages", "crates",
                                                                     "services", "modules", "libs"};

constexpr std::array<std::string_view, 11> PACKAGE_MANIFEST_NAMES = {
    "go.mod",           "pom.xml",      "mix.exs",      "Gemfile",       "Cargo.toml",    "build.gradle",
    "build.gradle.kts", "package.json", "pubspec.yaml", "composer.json", "pyproject.toml"};

constexpr std::array<std::string_view, 10> PACKAGE_DOC_NAMES = {
    "README.md", "README.mdx",      "CHANGELOG.md", "CHANGELOG.mdx",   "SPEC.md",
    "DESIGN.md", "ARCHITECTURE.md", "OVERVIEW.md",  "CONTRIBUTING.md", "SECURITY.md"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) { return repo::iequals_ascii(entry, name); });
}

// Digits and the underscore count as part of a word, so design_notes does not hold the word
// design, while design-notes does.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One run of the stage: the repository, its ignore set, the items and what was taken.
class DocWalk {
 public:
  // Paths already in the item list count as taken, so take will not add a file that the list held
  // before this run.
  DocWalk(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items, DocFlags& flags)
      : repo_(repo), ignore_(ignore), items_(items), flags_(flags), descent_(repo) {
    for (const auto& item : items_) taken_.insert(repo::ascii_lower(item.source_path));
  }

  void run() {
    const auto root_listing = repo_.read_dir_entries(repo_.path());
    for (const auto& entry : root_listing) {
      if (!entry.is_file() || repo::is_licence_file(entry.name)) continue;
      for (const auto& [name, category] : ROOT_DOC_FILES) {
        if (!repo::iequals_ascii(entry.name, name)) continue;
        const std::string& relative = entry.relative;
        append(entry.path, relative, std::string(category), 1.0);
        break;
      }
    }
    for (const auto& entry : root_listing) {
      if (entry.is_dir() && is_single_doc_dir(entry.name)) walk_from(entry.path, &DocWalk::walk_md_files);
    }
    for (std::string_view nested : DOC_DIR_NAMES) {
      if (nested.find('/') == std::string_view::npos) continue;
      for (const auto& dir : repo::resolve_nested_const(repo_, repo_.path(), split(nested), true)) {
        walk_from(dir, &DocWalk::walk_md_files);
      }
    }
    std::set<fs::path> containers;
    for (const auto& entry : root_listing) {
      if (!entry.is_dir() || !in_list(MONOREPO_CONTAINER_DIRS, entry.name)) continue;
      if (containers.insert(entry.path).second) walk_from(entry.path, &DocWalk::walk_monorepo_docs);
    }
    // Picks up root markdown that the table lacks: DESIGN.md, for example, is classified by its
    // path as architecture and gets 0.9.
    for (const auto& entry : repo_.read_dir_entries(repo_.path())) {
      if (!entry.is_file() || !is_markdown_name(entry.name)) continue;
      const std::string& relative = entry.relative;
      if (repo::is_agent_artifact(relative)) continue;
      take(entry.path, relative);
    }
    walk_adjacent_package_docs(repo_.path(), 0);
  }

 private:
  using Walker = void (DocWalk::*)(const std::string&, std::size_t);

  static bool is_single_doc_dir(std::string_view name) {
    return std::any_of(DOC_DIR_NAMES.begin(), DOC_DIR_NAMES.end(), [&](std::string_view entry) {
      return entry.find('/') == std::string_view::npos && repo::iequals_ascii(entry, name);
    });
  }

  // The parts are views into path, so its text must outlive them. For .github/copilot the first
  // slash is at 7, giving .github; the search resumes at 8 and takes the rest, copilot.
  static std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) return parts;
      start = slash + 1;
    }
  }

  // step lives until the walker returns, so it covers the whole walk below dir; a directory that
  // enter refuses is passed over.
  void walk_from(const std::string& dir, Walker walker) {
    if (auto step = descent_.enter(dir)) (this->*walker)(dir, 0);
  }

  void descend(const std::string& dir, Walker walker, std::size_t depth) {
    if (auto step = descent_.enter(dir)) (this->*walker)(dir, depth);
  }

  bool excluded(const std::string& relative) const {
    return repo::is_ignored(relative, ignore_) || repo::is_agent_artifact(relative) || repo::is_agent_config_path(relative);
  }

  // Depth counts from the folder where the walk started, so that folder and up to eight levels
  // below it are read.
  void walk_md_files(const std::string& dir, std::size_t depth) {
    if (depth > 8) return;
    for (const auto& entry : repo_.read_dir_entries(dir)) {
      if (!entry.is_dir() && (!entry.is_file() || !is_markdown_name(entry.name))) continue;
      const std::string& relative = entry.relative;
      if (excluded(relative)) continue;
      if (entry.is_dir()) {
        descend(entry.path, &DocWalk::walk_md_files, depth + 1);
      } else if (entry.is_file() && is_markdown_name(entry.name)) {
        take(entry.path, relative);
      }
    }
  }

  // Reads the container and its direct subfolders only. This walk takes packages/ui/README.md and
  // not packages/ui/lib/notes.md, but it reaches packages/ui/docs/a/b.md, because a documentation
  // folder switches to walk_md_files with the depth back at 0.
  void walk_monorepo_docs(const std::string& dir, std::size_t depth) {
    if (depth >= 2) return;
    for (const auto& entry : repo_.read_dir_entries(dir)) {
      if (!entry.is_dir() && (!entry.is_file() || !is_markdown_name(entry.name))) continue;
      const std::string& relative = entry.relative;
      if (excluded(relative)) continue;
      if (entry.is_dir()) {
        if (is_single_doc_dir(entry.name)) {
          descend(entry.path, &DocWalk::walk_md_files, 0);
        } else {
          descend(entry.path, &DocWalk::walk_monorepo_docs, depth + 1);
        }
      } else if (entry.is_file() && is_markdown_name(entry.name)) {
        take(entry.path, relative);
      }
    }
  }

  // A manifest decides only whether this folder's own documents are taken; subfolders are walked
  // either way, down to depth 5, so a package below a plain folder is still found.
  void walk_adjacent_package_docs(const std::string& dir, std::size_t depth) {
    if (depth > 5) return;
    const auto listing = repo_.read_dir_entries(dir);
    const bool package = std::any_of(listing.begin(), listing.end(), [](const repo::DirEntry& entry) {
      return entry.is_file() && in_list(PACKAGE_MANIFEST_NAMES, entry.name);
    });
    if (package) {
      for (const auto& entry : listing) {
        if (!entry.is_file() || !in_list(PACKAGE_DOC_NAMES, entry.name)) continue;
        const std::string& relative = entry.relative;
        if (repo::is_agent_artifact(relative)) continue;
        take(entry.path, relative);
      }
    }
    for (const auto& entry : listing) {
      if (!entry.is_dir()) continue;
      if (excluded(entry.relative)) continue;
      descend(entry.path, &DocWalk::walk_adjacent_package_docs, depth + 1);
    }
  }

  // The common step of every walk: once per path, classified by its path.
  void take(const fs::path& path, const std::string& relative) {
    // Keys are lower-cased, so two paths that differ only in case count as one and the first wins.
    if (taken_.contains(repo::ascii_lower(relative))) return;
    append(path, relative, classify_md(relative), 0.9);
  }

  // Flags and taken_ change only once there is text to store, so a document holding nothing but
  // managed blocks does not count as found. This method does not check taken_ itself; a pass that
  // may meet a recorded path goes through take.
  void append(const fs::path& path, const std::string& relative, std::string category, double confidence) {
    auto slash = relative.rfind('/');
    std::string title = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (repo::is_licence_file(title) || repo::is_agent_config_path(relative)) return;
    auto text = own_document_text(repo_.read_preview(path, kDocPreviewChars));
    if (!text) return;
    if (category == "spec") flags_.spec = true;
    if (category == "architecture") flags_.architecture = true;
    flags_.any = true;
    nlohmann::json content = nlohmann::json::object();
    content["preview"] = std::move(*text);
    taken_.insert(repo::ascii_lower(relative));
    items_.push_back({std::move(category), relative, std::move(title), compact_json(content), confidence});
  }

  const repo::RepoRoot& repo_;
  const repo::IgnoreSet& ignore_;
  Items& items_;
  DocFlags& flags_;
  repo::Descent descent_;
  std::unordered_set<std::string> taken_;
};

}  // namespace

// Steps from hit to hit until one has no word byte on either side. In "redesign design" the hit at
// 2 fails because an e precedes it, the search resumes at 8, and the hit at 9 succeeds. Case
// counts, so classify_md lowers the path first.
bool has_whole_word(std::string_view text, std::string_view word) {
  // An empty word would be found at each position without moving pos forward, and the loop might
  // never end.
  if (word.empty()) return false;
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos)) {
    std::size_t end = pos + word.size();
    bool before = pos == 0 || !is_word_byte(text[pos - 1]);
    bool after = end == text.size() || !is_word_byte(text[end]);
    if (before && after) return true;
    pos = end;
  }
  return false;
}

// The whole path counts, folders included, and the first match wins: docs/specs/login.md is spec,
// docs/design/spec.md is architecture, and docs/inspect.md stays doc because spec is only part of
// a word there.
std::string classify_md(std::string_view path) {
  std::string lowered = repo::ascii_lower(path);
  std::replace(lowered.begin(), lowered.end(), '\\', '/');
  if (lowered.find("superpowers/") != std::string::npos) return "doc";
  for (std::string_view word : {"architecture", "design"}) {
    if (has_whole_word(lowered, word)) return "architecture";
  }
  for (std::string_view word : {"spec", "specs", "specification", "requirement", "requirements"}) {
    if (has_whole_word(lowered, word)) return "spec";
  }
  return "doc";
}

bool is_markdown_name(std::string_view file_name) {
  auto extension = repo::extension_of(file_name);
  if (!extension) return false;
  return repo::iequals_ascii(*extension, "md") || repo::iequals_ascii(*extension, "mdx") || repo::iequals_ascii(*extension, "rst");
}

std::optional<std::string> own_document_text(std::string text) {
  if (!core::marker_block::has_block(text)) return text;
  std::string own = core::marker_block::strip_blocks(text);
  if (own.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return own;
}

// The flags are only set to true here, never cleared, so a caller that wants the result of this
// run alone must pass them in fresh.
Status scan_docs(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items, DocFlags& flags) {
  DocWalk(repo, ignore, items, flags).run();
  logging::info("scan stage complete", {{"stage", "docs"}});
  return {};
}

}  // namespace quorvane::scan::stages
