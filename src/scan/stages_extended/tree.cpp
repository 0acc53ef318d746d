#include "scan/stages_extended/tree.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended::tree {

namespace fs = std::filesystem;

namespace {

struct TreeLine {
  std::string name;
  fs::path path;
  bool directory = false;
};

bool excluded_from_tree(const repo::DirEntry& entry, const repo::IgnoreSet& ignore) {
  return repo::is_ignored(entry.relative, ignore) || repo::is_agent_artifact(entry.relative);
}

}  // namespace

bool has_visible_descendants(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                             std::size_t depth) {
  if (depth > 4) return false;
  for (const auto& entry : repo.read_dir_entries(dir, true)) {
    if (excluded_from_tree(entry, ignore)) continue;
    if (entry.is_file()) return true;
    if (!entry.is_dir()) continue;
    auto step = descent.enter(entry);
    if (step && has_visible_descendants(repo, descent, entry.path, ignore, depth + 1)) return true;
  }
  return false;
}

void build_tree(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                std::string& out, const std::string& prefix, std::size_t depth, bool& truncated) {
  if (truncated || out.size() >= kTreeMaxBytes) {
    truncated = true;
    return;
  }
  if (depth > 4) return;
  const repo::Listing listing = repo.read_dir_entries(dir, true);
  std::vector<const repo::DirEntry*> entries;
  entries.reserve(listing.size());
  for (const auto& entry : listing) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const repo::DirEntry* a, const repo::DirEntry* b) { return a->name < b->name; });
  std::vector<TreeLine> dirs;
  std::vector<TreeLine> files;
  for (const repo::DirEntry* listed : entries) {
    const repo::DirEntry& entry = *listed;
    if (excluded_from_tree(entry, ignore)) continue;
    if (entry.is_dir()) {
      auto step = descent.enter(entry);
      if (step && has_visible_descendants(repo, descent, entry.path, ignore, depth + 1)) {
        dirs.push_back({repo::lossy_utf8(entry.name), entry.path, true});
      }
    } else if (entry.is_file()) {
      files.push_back({repo::lossy_utf8(entry.name), entry.path, false});
    }
  }
  if (files.size() > 15) {
    const std::size_t hidden = files.size() - 5;
    files.resize(5);
    files.push_back({"... (" + std::to_string(hidden) + " more files)", {}, false});
  }
  std::vector<TreeLine> lines = std::move(dirs);
  lines.insert(lines.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (truncated || out.size() >= kTreeMaxBytes) {
      truncated = true;
      return;
    }
    const bool last = i + 1 == lines.size();
    out += prefix;
    out += last ? "\u2514\u2500\u2500 " : "\u251C\u2500\u2500 ";
    out += lines[i].name;
    if (lines[i].directory) out += '/';
    out += '\n';
    if (lines[i].directory) {
      if (auto step = descent.enter(lines[i].path)) {
        build_tree(repo, descent, lines[i].path, ignore, out, prefix + (last ? "    " : "\u2502   "), depth + 1,
                   truncated);
      }
    }
  }
}

Status scan_directory_tree(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  std::string text;
  bool truncated = false;
  repo::Descent descent(repo);
  build_tree(repo, descent, repo.path(), ignore, text, "", 0, truncated);
  if (truncated) text += kTreeTruncationNote;
  if (!text.empty()) {
    nlohmann::json content = nlohmann::json::object();
    content["tree"] = std::move(text);
    items.push_back({"structure", "", "Directory Structure", compact_json(content), 1.0});
  }
  logging::info("scan stage complete", {{"stage", "directory_tree"}});
  return {};
}

}  // namespace quorvane::scan::stages_extended::tree
