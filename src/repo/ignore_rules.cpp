/*
 * Decides by path text and folder names what repository walks and imports leave out. Most
 * functions here are pure tests that fold case or separators and then compare with the fixed
 * tables. The exception is the search for nested repositories, which walks the disk through
 * RepoRoot and a Descent and fills a name set. That set goes through build_ignore_set and comes
 * back as the names is_ignored looks up.
 */
#include "repo/ignore_rules.h"

#include <algorithm>

#include "core/utf8_lossy.h"
#include "text/unicode_text.h"

namespace quorvane::repo {

namespace fs = std::filesystem;

bool is_default_ignore_dir(std::string_view name) {
  return std::find(DEFAULT_IGNORE_DIRS.begin(), DEFAULT_IGNORE_DIRS.end(), name) != DEFAULT_IGNORE_DIRS.end();
}

IgnoreSet build_ignore_set(const IgnoreSet& extra) {
  IgnoreSet names = extra;
  for (std::string_view name : DEFAULT_IGNORE_DIRS) names.emplace(name);
  return names;
}

bool is_ignored(std::string_view relative_path, const IgnoreSet& names) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative_path.find('/', start);
    std::string_view component = relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (names.find(component) != names.end() || component.starts_with("target-")) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::size_t dot = relative_path.rfind('.');
  // The last dot of the whole path is taken, so "app/tsconfig.tsbuildinfo" matches while
  // "app.tsbuildinfo/x.ts" is judged by "ts".
  return dot != std::string_view::npos && iequals_ascii(relative_path.substr(dot + 1), "tsbuildinfo");
}

namespace {

bool matches_artifact_prefix(std::string_view path) {
  if (iequals_ascii(path, ".claude/claude.md")) return false;
  for (std::string_view prefix : AGENT_ARTIFACT_PREFIXES) {
    // The bare form catches the folder itself, so a walk does not enter ".codex" at all, while
    // ".codex-notes" matches neither form.
    std::string_view bare = prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix;
    if (iequals_ascii(path, bare) || istarts_with_ascii(path, prefix)) return true;
  }
  return false;
}

}  // namespace

bool is_agent_artifact(std::string_view relative_path) {
  // Every prefix begins with "." or "d": most paths are settled by their first byte.
  if (!relative_path.empty()) {
    const char first = relative_path.front();
    const bool ascii = static_cast<unsigned char>(first) < 0x80;
    // Leading white space and bytes beyond ASCII have to go on to the general form, because
    // trimming may uncover a "." or "d" behind them.
    if (ascii && first != '.' && first != 'd' && first != 'D' && first != ' ' && (first < '\t' || first > '\r')) {
      return false;
    }
  }
  // A plain path needs no trimming or separator change, and the comparisons fold ASCII case
  // themselves, so no copy of it is made.
  const bool plain = std::all_of(relative_path.begin(), relative_path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\\' && c != ' ' && (c < '\t' || c > '\r');
  });
  if (plain) return matches_artifact_prefix(relative_path);
  // White space to trim, backslashes or letters beyond ASCII: the general form.
  std::string path = text::unicode_text::to_lower(text::unicode_text::trim(relative_path));
  std::replace(path.begin(), path.end(), '\\', '/');
  return matches_artifact_prefix(path);
}

namespace {

bool is_vendor_parent(std::string_view name) {
  return std::find(VENDOR_PARENT_DIRS.begin(), VENDOR_PARENT_DIRS.end(), name) != VENDOR_PARENT_DIRS.end();
}

void walk_nested(const RepoRoot& repo, Descent& descent, const std::string& dir, IgnoreSet& names, std::size_t depth,
                 std::size_t max_depth) {
  if (depth > max_depth) return;
  const std::string own_git = (repo.path() / ".git").native();
  // Asks for names that are not UTF-8 too, so that repositories below such folders are found;
  // those names themselves are never inserted.
  for (const auto& entry : repo.read_dir_entries(dir, true)) {
    if (!entry.is_dir()) continue;
    // Has to come before dir_identity, which would otherwise list the root's .git folder.
    if (entry.path == own_git) continue;
    // Listed through its entry first, so the very folder listed needs no look at its real path
    // when the test for ".git" below reads its listing.
    (void)repo.dir_identity(entry);
    if (repo.exists(entry.path + "/.git")) {
      // The root's own name is read from its real path, so "." or a trailing "/" still name it.
      std::string parent = fs::path(dir == repo.path().native() ? repo.real_path() : dir).filename().native();
      // With deps/foo/.git the parent is "deps" and "foo" is inserted. The set holds bare names,
      // so is_ignored then skips a component called "foo" wherever it lies in the repository.
      if (core::utf8::is_utf8(parent) && is_vendor_parent(parent) && core::utf8::is_utf8(entry.name)) names.insert(entry.name);
      continue;
    }
    if (core::utf8::is_utf8(entry.name) && is_default_ignore_dir(entry.name)) continue;
    if (auto step = descent.enter(entry)) walk_nested(repo, descent, entry.path, names, depth + 1, max_depth);
  }
}

}  // namespace

void walk_for_nested_repos(const RepoRoot& repo, const std::string& dir, IgnoreSet& names, std::size_t depth,
                           std::size_t max_depth) {
  Descent descent(repo);
  walk_nested(repo, descent, dir, names, depth, max_depth);
}

bool is_agent_config_path(std::string_view relative_path) {
  std::string path = ascii_lower(relative_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.starts_with("./")) path.erase(0, 2);
  // The project's own documents for Claude Code are knowledge like any other: its CLAUDE.md and
  // its skills' Markdown files. The rest of the folder (settings, hooks) is configuration.
  if (path == ".claude/claude.md" || is_agent_skill_document(path)) return false;
  // Without a "/" the whole path is the first component, so the bare folder ".claude" counts as
  // configuration too.
  const std::string_view first = std::string_view(path).substr(0, path.find('/'));
  for (std::string_view folder : {".claude", ".codex", ".cursor", ".gemini"}) {
    if (first == folder) return true;
  }
  const auto slash = path.rfind('/');
  return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) == ".mcp.json";
}

bool is_agent_document_folder(std::string_view relative_dir) {
  std::string path = ascii_lower(relative_dir);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.ends_with('/')) path.pop_back();
  // Trailing slashes are gone by now, so ".claude/skills/" equals the second name. The prefix
  // keeps its slash so that ".claude/skills-old" does not match.
  return path == ".claude" || path == ".claude/skills" || path.starts_with(".claude/skills/");
}

bool is_agent_skill_document(std::string_view relative_path) {
  std::string path = ascii_lower(relative_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.starts_with("./")) path.erase(0, 2);
  return path.starts_with(".claude/skills/") && path.ends_with(".md");
}

bool is_licence_file(std::string_view file_name) {
  const std::string name = ascii_lower(file_name);
  // Cut at the first dot, not the last: "LICENSE.en.txt" gives "license" and "LICENSE-MIT.txt"
  // gives "license-mit". A name that begins with a dot gives an empty stem, which matches nothing
  // below.
  const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  for (std::string_view exact : {"license", "licence", "copying", "notice"}) {
    if (stem == exact) return true;
  }
  return stem.starts_with("license-") || stem.starts_with("licence-");
}

}  // namespace quorvane::repo
