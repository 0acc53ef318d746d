// Which paths of a repository walks never look at: build output, dependency folders, caches,
// repositories merely carried inside the project, and the files coding agents write for
// themselves. Plain functions over paths and name sets, shared by every repository walk.
//
// An IgnoreSet holds directory names. build_ignore_set gives the default names plus the extra
// ones. is_ignored takes a root-relative path ("/" separators): true when any component is in
// the set (exact, case-sensitive) or begins with "target-", or when the text after the path's
// last "." is "tsbuildinfo" in any letter case. is_agent_artifact takes a project-relative path,
// trims it, turns "\" into "/" and lower-cases it: ".claude/claude.md" is never an artefact,
// otherwise a path equal to a prefix without its trailing "/" or beginning with a whole prefix
// is one. walk_for_nested_repos lists directories from `dir` down to `max_depth` levels (links
// followed only within the root, never back onto the walk's own chain), never enters the root's
// own ".git", a default-ignored folder or a nested repository (a folder holding a ".git" of any
// kind), and adds a nested repository's folder name to `names` when its parent folder is one of
// the vendor folder names. None of them fails.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "repo/repo_root.h"

namespace quorvane::repo {

struct IgnoreNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using IgnoreSet = std::unordered_set<std::string, IgnoreNameHash, std::equal_to<>>;

inline constexpr std::array<std::string_view, 35> DEFAULT_IGNORE_DIRS = {
    "node_modules", ".git",          "dist",          "build",     "target",        ".next",       "__pycache__",
    ".venv",        "vendor",        ".cache",        "~",         ".worktrees",    "worktrees",   ".vercel",
    ".turbo",       ".svelte-kit",   ".nuxt",         ".angular",  ".parcel-cache", ".astro",      ".cache-loader",
    ".docusaurus",  ".rollup.cache", ".medusa",       ".wrangler", ".serverless",   ".gradle",     "__generated__",
    "coverage",     "htmlcov",       ".pytest_cache", ".tox",      ".mypy_cache",   ".ruff_cache", "_build"};

inline constexpr std::array<std::string_view, 14> AGENT_ARTIFACT_PREFIXES = {
    ".claude/tasks/",    ".claude/reports/", ".claude/settings.json", ".claude/settings.local.json",
    ".claude/commands/", ".claude/agents/",  ".claude/plugins/",      "docs/superpowers/plans/",
    ".codex/",           ".superpowers/",    ".antigravity/",         ".cursor/agents/",
    ".cursor/tasks/",    ".windsurf/"};

inline constexpr std::array<std::string_view, 18> VENDOR_PARENT_DIRS = {
    "deps",       "vendor",       "vendored",     "external",     "externals",    "fixtures",
    "submodules", "dependencies", "third_party",  "third-party",  "test repos",   "test_repos",
    "test-repos", "github repos", "github_repos", "github-repos", "sample-repos", "sample_repos"};

bool is_default_ignore_dir(std::string_view name);

IgnoreSet build_ignore_set(const IgnoreSet& extra);

bool is_ignored(std::string_view relative_path, const IgnoreSet& names);

bool is_agent_artifact(std::string_view relative_path);

// What an import never proposes as project knowledge. Agent configuration: a path under one
// of the coding agents' own folders (.claude/, .codex/, .cursor/, .gemini/, their first path
// component in any letter case) or a file named .mcp.json anywhere: the agents read these
// themselves, and the application writes into them. Not .claude/CLAUDE.md nor the Markdown
// files under .claude/skills/: those are the project's documents, proposed like any other. Licence files: a file whose name, without
// its extension and in any letter case, is LICENSE, LICENCE, COPYING or NOTICE, or begins with
// "LICENSE-" or "LICENCE-" (LICENSE-MIT): legal text, not a project standard.
bool is_agent_config_path(std::string_view relative_path);
// The folders a walk enters for those documents although they lie in an agent's folder:
// .claude itself, .claude/skills and every folder below it.
bool is_agent_document_folder(std::string_view relative_dir);
// A Markdown file under .claude/skills/: a skill's instructions, the project's own document.
bool is_agent_skill_document(std::string_view relative_path);
bool is_licence_file(std::string_view file_name);

void walk_for_nested_repos(const RepoRoot& repo, const std::string& dir, IgnoreSet& names, std::size_t depth,
                           std::size_t max_depth);

}  // namespace quorvane::repo
