/*
 * Runs the stages of a first-pass scan over one shared item list. The ignore sets are built first
 * because the stages take them as input, and the stages then append in a fixed order. Some steps
 * depend on earlier ones: the agent instruction walk skips paths already in the list, and the gap
 * analysis needs flags gathered along the way. Redaction follows the last stage, so no item is
 * added after it.
 */
#include "scan/scanner.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/configs.h"
#include "scan/docs.h"
#include "scan/entry_points.h"
#include "scan/gaps.h"
#include "scan/gitignore_rules.h"
#include "scan/manifests.h"
#include "scan/redaction.h"
#include "scan/stages_extended/agent_instructions.h"
#include "scan/stages_extended/ci.h"
#include "scan/stages_extended/environment.h"
#include "scan/stages_extended/routes.h"
#include "scan/stages_extended/schema.h"
#include "scan/stages_extended/tree.h"
#include "text/unicode_text.h"

namespace quorvane::scan {

namespace {

// The root `.gitignore` as text; empty when it cannot be read or is not UTF-8. A file larger
// than the limit is read up to its last whole line within it.
std::string read_root_gitignore(const repo::RepoRoot& repo) {
  auto bytes = repo.read_prefix(repo.path() / ".gitignore", kMaxGitignoreBytes);
  if (!bytes) return {};
  if (!bytes->complete) {
    // A pattern cut in half could ignore unrelated paths, so the tail goes: "dist\nbui" becomes
    // "dist\n". With no newline at all, nothing is kept.
    auto newline = bytes->data.rfind('\n');
    bytes->data.resize(newline == std::string::npos ? 0 : newline + 1);
  }
  return core::utf8::is_utf8(bytes->data) ? std::move(bytes->data) : std::string();
}

bool has_category(const Items& items, std::string_view category) {
  return std::any_of(items.begin(), items.end(), [&](const ScannedItem& item) { return item.category == category; });
}

}  // namespace

Result<ScanResult> scan_pass1(const std::filesystem::path& root) {
  logging::info("project scan started", {{"project_path", repo::lossy_utf8(root.native())}});
  const repo::RepoRoot repo(root);
  // Tested before the first read, so not even .gitignore is taken from a replaced folder.
  if (repo.changed()) {
    return fail(QuorvaneError::invalid(fmt::format(
        "the project folder changed since it was checked: {}; give the project its folder again", *repo.changed())));
  }

  const std::string gitignore_text = read_root_gitignore(repo);
  const repo::IgnoreSet gitignore = gitignore_names(gitignore_text);
  const GitignoreRules gitignore_rules = GitignoreRules::parse(gitignore_text);
  repo::IgnoreSet nested;
  repo::walk_for_nested_repos(repo, repo.path(), nested, 0, 4);
  // A copy, because nested is needed again on its own for the reduced set.
  repo::IgnoreSet extra = gitignore;
  extra.insert(nested.begin(), nested.end());
  const repo::IgnoreSet full = repo::build_ignore_set(extra);

  Items items;
  if (auto s = stages::scan_manifests(repo, full, items); !s) return fail(s.error());
  if (auto s = stages::scan_configs(repo, full, gitignore_rules, items); !s) return fail(s.error());

  // Leaves out the .gitignore names, so documents, agent instructions and CI files the user keeps
  // out of git are still found.
  const repo::IgnoreSet reduced = repo::build_ignore_set(nested);
  stages::DocFlags docs;
  if (auto s = stages::scan_docs(repo, reduced, items, docs); !s) return fail(s.error());

  // Holds the paths of all items so far, lower-cased to match the keys the walk builds: an earlier
  // "Docs/AGENTS.md" blocks a second item for that file.
  std::unordered_set<std::string> seen;
  for (const auto& item : items) seen.insert(text::unicode_text::to_lower(item.source_path));
  {
    repo::Descent descent(repo);
    // Passes docs.any by reference; an instruction file alone is enough to set it, which the gap
    // analysis below relies on.
    stages_extended::agent_instructions::walk(repo, descent, repo.path(), reduced, items, seen, docs.any, 0);
    logging::info("scan stage complete", {{"stage", "agent_instructions"}});
  }

  if (auto s = stages::scan_structure(repo, full, items); !s) return fail(s.error());
  if (auto s = stages_extended::schema::scan_schemas(repo, full, items); !s) return fail(s.error());
  // Read from the items because the stage reports only success or failure, not whether it found
  // anything.
  const bool has_schema = has_category(items, "schema");
  if (auto s = stages_extended::scan_environment(repo, full, items); !s) return fail(s.error());
  const bool has_environment = has_category(items, "environment");
  if (auto s = stages_extended::tree::scan_directory_tree(repo, full, items); !s) return fail(s.error());
  if (auto s = stages_extended::routes::scan_framework_entry_points(repo, full, items); !s) return fail(s.error());
  if (auto s = stages_extended::ci::scan_ci_workflows(repo, reduced, items); !s) return fail(s.error());

  // Every finding, whatever stage made it, loses its secrets here, before anything stores it.
  redact_scan_items(items);

  ScanResult result;
  result.gaps = analyse_gaps(repo, {docs.architecture, docs.spec, docs.any, has_schema, has_environment});
  result.items = std::move(items);
  logging::info("project scan complete");
  return result;
}

}  // namespace quorvane::scan
