#include "integrations/gitignore.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/project_file.h"
#include "core/lines.h"
#include "integrations/git_tracked.h"
#include "integrations/originals.h"

namespace quorvane::integrations::gitignore {

namespace {

constexpr std::string_view kGitignore = ".gitignore";

InstallResult<bool> write_gitignore(const core::project_file::Target& target, std::string_view text) {
  if (auto written = core::project_file::write(target, text, core::project_file::Privacy::Shared); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return true;
}

// How many times the entry stands directly under a marker line.
std::size_t marked_pairs(std::string_view text, std::string_view entry) {
  const auto all = core::lines::split_lines(text);
  std::size_t count = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (core::lines::trim(all[i]) == entry && core::lines::trim(all[i - 1]) == kMarkerLine) {
      ++count;
      ++i;
    }
  }
  return count;
}

}  // namespace

InstallResult<bool> add_line_with_marker(const core::project_file::Root& root, std::string_view entry,
                                         std::string_view project_id) {
  auto target = target_in(root, kGitignore);
  if (!target) return install_failure(target.error());
  auto read = core::project_file::read_text(*target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  std::string text = read->value_or("");
  for (std::string_view line : core::lines::split_lines(text)) {
    if (core::lines::trim(line) != entry) continue;
    // The line was there before: the uninstall must know it was not this install's.
    if (!project_id.empty()) {
      if (auto remembered = originals::remember(project_id, root, kGitignore); !remembered) {
        return install_failure(remembered.error());
      }
    }
    return false;
  }
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += kMarkerLine;
  text += '\n';
  text += entry;
  text += '\n';
  if (!project_id.empty()) {
    auto written = originals::write(project_id, root, kGitignore, text, originals::Kind::Text,
                                    core::project_file::Privacy::Shared);
    if (!written) return install_failure(written.error());
    return true;
  }
  return write_gitignore(*target, text);
}

InstallResult<bool> remove_marked_line(const core::project_file::Root& root, std::string_view entry,
                                       std::string_view project_id) {
  auto target = target_in(root, kGitignore);
  if (!target) return install_failure(target.error());
  auto read = core::project_file::read_text(*target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  if (!*read) return false;
  // With a project id, only a pair this install added goes: one the file held before the first
  // install (a teammate's, committed) stays, and without a record nothing says the install
  // added it.
  std::size_t before = 0;
  if (!project_id.empty()) {
    auto recorded = originals::recorded(project_id, root, kGitignore);
    if (!recorded) return false;
    before = marked_pairs(recorded->value_or(""), entry);
  }
  const auto all = core::lines::split_lines(**read);
  std::vector<bool> drop(all.size(), false);
  bool changed = false;
  std::size_t seen = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (core::lines::trim(all[i]) == entry && core::lines::trim(all[i - 1]) == kMarkerLine && !drop[i - 1]) {
      if (++seen <= before) continue;
      drop[i] = drop[i - 1] = true;
      changed = true;
    }
  }
  if (!changed) return false;
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!drop[i]) kept.push_back(all[i]);
  }
  if (!project_id.empty()) {
    auto finished = originals::finish(project_id, root, kGitignore, core::lines::join_lines(kept, true),
                                      originals::Kind::Text, core::project_file::Privacy::Shared);
    if (!finished) return install_failure(finished.error());
    return true;
  }
  return write_gitignore(*target, core::lines::join_lines(kept, true));
}

InstallResult<bool> keep_token_file_out_of_git(const core::project_file::Root& root, std::string_view relative,
                                               std::string_view project_id, std::vector<std::string>& warnings,
                                               bool& gitignore_updated) {
  if (auto tracked = git_tracked::token_file_warning(root.path(), relative)) {
    warnings.push_back(*tracked);
    return false;
  }
  auto added = add_line_with_marker(root, relative, project_id);
  if (!added && !can_go_on_past(added.error())) return install_failure(added.error());
  if (!added) {
    warnings.push_back(fmt::format(".gitignore update failed: {}", added.error().display()));
  } else if (*added) {
    gitignore_updated = true;
  }
  if (auto taken = git_tracked::not_ignored_warning(root.path(), relative)) {
    warnings.push_back(*taken);
    return false;
  }
  return true;
}

InstallResult<void> remove_marked_lines(const core::project_file::Root& root, std::span<const std::string_view> entries,
                                        UninstallReport& report, std::string_view project_id) {
  for (std::string_view entry : entries) {
    auto removed = remove_marked_line(root, entry, project_id);
    if (!removed && !can_go_on_past(removed.error())) return install_failure(removed.error());
    if (!removed) {
      report.warnings.push_back(fmt::format(".gitignore cleanup for {} failed: {}", entry, removed.error().display()));
    } else if (*removed) {
      report.gitignore_cleaned = true;
    }
  }
  return {};
}

}  // namespace quorvane::integrations::gitignore
