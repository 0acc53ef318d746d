#include "integrations/cursor.h"

#include <fmt/format.h>

#include "core/json_file.h"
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

InstallResult<void> install_rules(const InstallContext& context) {
  const std::filesystem::path path = context.project_root / kRulesFile;
  auto read = json_file::read_text_if_exists(path);
  if (!read) return install_failure(InstallError::io(path, read.error().detail));
  const std::string stripped = marker_block::strip_blocks(read->value_or(""));
  const std::string text = marker_block::append_block(stripped, hook_templates::cursor::render_rules_block(context));
  if (auto written = atomic_write::atomic_write(path, text); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

InstallResult<InstallReport> install(const InstallContext& context) {
  const std::filesystem::path& root = context.project_root;
  InstallReport report{AgentId::Cursor, {}, false, {}};
  if (auto written = mcp_json::install_entry(root / kMcpFile, kMcpFile, context.project_id, server_entry(context),
                                             report.warnings);
      !written) {
    return install_failure(written.error());
  }
  report.files_written.push_back(root / kMcpFile);
  if (auto written = install_rules(context); !written) return install_failure(written.error());
  report.files_written.push_back(root / kRulesFile);

  auto added = gitignore::add_line_with_marker(root / ".gitignore", kMcpFile);
  if (!added) {
    report.warnings.push_back(fmt::format(".gitignore update failed: {}", added.error().display()));
  } else {
    report.gitignore_updated = *added;
  }
  return report;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  const std::filesystem::path& root = context.project_root;
  UninstallReport report{AgentId::Cursor, {}, false, {}};

  const std::filesystem::path mcp = root / kMcpFile;
  if (auto document = mcp_json::read_for_uninstall(mcp, report.warnings); document && mcp_json::remove_entry(*document)) {
    if (auto written = mcp_json::write_document(mcp, *document); !written) return install_failure(written.error());
    report.files_modified.push_back(mcp);
  }

  const std::filesystem::path rules = root / kRulesFile;
  if (auto read = json_file::read_text_if_exists(rules); !read) {
    report.warnings.push_back(fmt::format("could not read {}: {}", rules.string(), read.error().detail));
  } else if (*read && marker_block::has_block(**read)) {
    if (auto written = atomic_write::atomic_write(rules, marker_block::strip_blocks(**read)); !written) {
      return install_failure(InstallError::from_file(written.error()));
    }
    report.files_modified.push_back(rules);
  }

  auto removed = gitignore::remove_marked_line(root / ".gitignore", kMcpFile);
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
