#include "integrations/cursor.h"

#include <fmt/format.h>

#include "core/lines.h"
#include "core/marker_block.h"
#include "core/project_file.h"
#include "integrations/git_tracked.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations::cursor {

namespace {

constexpr std::string_view kMcpFile = ".cursor/mcp.json";
constexpr std::string_view kRulesFile = ".cursor/rules/quorvane.mdc";
// Where earlier versions kept the rules: Cursor applies a file without frontmatter only when the
// user mentions it.
constexpr std::string_view kOldRulesFile = ".cursor/rules/quorvane.md";

AgentId id() { return AgentId::Cursor; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kMcpFile, TargetKind::McpConfig}, {root / kRulesFile, TargetKind::Rules}};
}

nlohmann::json server_entry(const InstallContext& context) {
  return nlohmann::json{{"headers", {{"Authorization", fmt::format("Bearer {}", context.mcp_token)}}},
                        {"url", fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)}};
}

// The text without its leading frontmatter (a first line "---" up to the next line "---"): in
// the application's rules file the frontmatter is the application's. A text whose first "---"
// is never closed has no frontmatter. What follows is kept byte for byte, so an uninstall gives
// back the user's own line ends.
std::string without_frontmatter(std::string_view text) {
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const bool fence = lines::trim(text.substr(start, end - start)) == "---";
    if (first && !fence) return std::string(text);
    if (!first && fence) return std::string(text.substr(next));
    first = false;
    start = next;
  }
  return std::string(text);
}

InstallResult<void> install_rules(const project_file::Root& root, const InstallContext& context) {
  auto target = target_in(root, kRulesFile);
  if (!target) return install_failure(target.error());
  auto read = project_file::read_text(*target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  const std::string users = marker_block::strip_blocks(without_frontmatter(read->value_or("")));
  const std::string text = std::string(hook_templates::cursor::kRulesFrontmatter) +
                           marker_block::append_block(users, hook_templates::cursor::render_rules_block(context));
  if (auto written = project_file::write(*target, text, project_file::Privacy::Shared); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

// The rules file of earlier versions loses its managed block, and goes when nothing of the
// user's is left in it; its path when it changed. It is no longer what Cursor applies, so a
// failure here is only a warning.
std::optional<std::filesystem::path> retire_old_rules(const project_file::Root& root,
                                                      std::vector<std::string>& warnings) {
  auto old = read_for_uninstall(root, kOldRulesFile, warnings);
  if (!old || !marker_block::has_block(old->text)) return std::nullopt;
  const std::string users = marker_block::strip_blocks(old->text);
  if (lines::trim(users).empty()) {
    if (auto removed = project_file::remove(old->target); !removed) {
      warnings.push_back(fmt::format("could not remove {}: {}", old->target.path.string(), removed.error().detail));
      return std::nullopt;
    }
  } else if (auto written = project_file::write(old->target, users, project_file::Privacy::Shared); !written) {
    warnings.push_back(fmt::format("could not rewrite {}: {}", old->target.path.string(), written.error().detail));
    return std::nullopt;
  }
  return old->target.path;
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::Cursor, {}, false, {}};
  constexpr std::string_view kWritten[] = {kMcpFile, kRulesFile};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());
  if (auto written = mcp_json::install_entry(*root, kMcpFile, context.project_id, server_entry(context),
                                             report.warnings);
      !written) {
    return install_failure(written.error());
  }
  report.files_written.push_back(root->path() / kMcpFile);
  if (auto tracked = git_tracked::token_file_warning(root->path(), kMcpFile)) report.warnings.push_back(*tracked);
  if (auto written = install_rules(*root, context); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kRulesFile);
  if (auto retired = retire_old_rules(*root, report.warnings)) report.files_written.push_back(*retired);

  auto added = gitignore::add_line_with_marker(*root, kMcpFile);
  if (!added) {
    report.warnings.push_back(fmt::format(".gitignore update failed: {}", added.error().display()));
  } else {
    report.gitignore_updated = *added;
  }
  return report;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  UninstallReport report{AgentId::Cursor, {}, false, {}};

  if (auto read = read_json_for_uninstall(*root, kMcpFile, report.warnings); read && mcp_json::remove_entry(read->document)) {
    if (auto written = write_document(read->target, read->document, project_file::Privacy::Shared); !written) {
      return install_failure(written.error());
    }
    report.files_modified.push_back(read->target.path);
  }

  // The block and the frontmatter are the application's; the file stays with what the user wrote.
  if (auto rules = read_for_uninstall(*root, kRulesFile, report.warnings); rules && marker_block::has_block(rules->text)) {
    if (auto written = project_file::write(rules->target, marker_block::strip_blocks(without_frontmatter(rules->text)),
                                           project_file::Privacy::Shared);
        !written) {
      return install_failure(InstallError::from_file(written.error()));
    }
    report.files_modified.push_back(rules->target.path);
  }
  if (auto retired = retire_old_rules(*root, report.warnings)) report.files_modified.push_back(*retired);

  auto removed = gitignore::remove_marked_line(*root, kMcpFile);
  if (!removed) {
    report.warnings.push_back(fmt::format(".gitignore cleanup failed: {}", removed.error().display()));
  } else {
    report.gitignore_cleaned = *removed;
  }
  return report;
}

AgentDetection detect(const std::filesystem::path& root) {
  AgentDetection detection = detect_by_paths(root, ".cursor");
  detection.note = std::string(kDetectionNote);
  return detection;
}

const AgentInstaller kInstaller{id, target_paths, install, uninstall, detect};

}  // namespace

const AgentInstaller& installer() { return kInstaller; }

}  // namespace quorvane::integrations::cursor
