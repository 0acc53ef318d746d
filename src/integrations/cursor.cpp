#include "integrations/cursor.h"

#include <fmt/format.h>

#include "core/project_file.h"
#include "core/marker_block.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations::cursor {

namespace {

constexpr std::string_view kMcpFile = ".cursor/mcp.json";
constexpr std::string_view kRulesFile = ".cursor/rules/quorvane.md";

AgentId id() { return AgentId::Cursor; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kMcpFile, TargetKind::McpConfig}, {root / kRulesFile, TargetKind::Rules}};
}

nlohmann::json server_entry(const InstallContext& context) {
  return nlohmann::json{{"headers", {{"Authorization", fmt::format("Bearer {}", context.mcp_token)}}},
                        {"url", fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)}};
}

InstallResult<void> install_rules(const project_file::Root& root, const InstallContext& context) {
  auto target = target_in(root, kRulesFile);
  if (!target) return install_failure(target.error());
  auto read = project_file::read_text(*target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  const std::string stripped = marker_block::strip_blocks(read->value_or(""));
  const std::string text = marker_block::append_block(stripped, hook_templates::cursor::render_rules_block(context));
  if (auto written = project_file::write(*target, text, project_file::Privacy::Shared); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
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
  if (auto written = install_rules(*root, context); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kRulesFile);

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

  if (auto rules = read_for_uninstall(*root, kRulesFile, report.warnings); rules && marker_block::has_block(rules->text)) {
    if (auto written = project_file::write(rules->target, marker_block::strip_blocks(rules->text),
                                           project_file::Privacy::Shared);
        !written) {
      return install_failure(InstallError::from_file(written.error()));
    }
    report.files_modified.push_back(rules->target.path);
  }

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
