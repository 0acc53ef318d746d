#include "integrations/claude_code.h"

#include <fmt/format.h>

#include "integrations/git_tracked.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"
#include "integrations/originals.h"

namespace quorvane::integrations::claude_code {

namespace {

namespace ht = hook_templates;

constexpr std::string_view kMcpFile = ".mcp.json";
constexpr std::string_view kSettingsFile = ".claude/settings.json";
constexpr std::string_view kHooksDirEntry = ".quorvane/hooks/";

AgentId id() { return AgentId::ClaudeCode; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kMcpFile, TargetKind::McpConfig}, {root / kSettingsFile, TargetKind::HookConfig}};
}

nlohmann::json server_entry(const InstallContext& context) {
  return nlohmann::json{{"headers",
                         {{"Authorization", fmt::format("Bearer {}", context.mcp_token)},
                          {std::string(mcp_json::kAgentHeader), agent_text_id(AgentId::ClaudeCode)}}},
                        {"type", "http"},
                        {"url", fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)}};
}

// Adds a managed `.gitignore` line; a failure is a warning and counts as not added.
bool add_ignore(const project_file::Root& root, std::string_view entry, std::string_view warning,
                std::vector<std::string>& warnings, std::string_view project_id) {
  auto added = gitignore::add_line_with_marker(root, entry, project_id);
  if (!added) {
    warnings.push_back(fmt::format(fmt::runtime(warning), added.error().display()));
    return false;
  }
  return *added;
}

InstallResult<void> install_settings(const project_file::Root& root, const InstallContext& context,
                                     std::vector<std::string>& warnings) {
  return ht::claude::install_hooks_file(root, context, ht::claude::kClaudeCode, kSettingsFile, warnings,
                                        [](nlohmann::json& document) {
                                          document["hooks"].erase(std::string(mcp_json::kMarkerKey));
                                        });
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::ClaudeCode, {}, false, {}};
  constexpr std::string_view kWritten[] = {kMcpFile, kSettingsFile, ".quorvane/hooks/claude-session-start.json",
                                        ".quorvane/hooks/claude-user-prompt-submit.json"};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());

  if (auto written = mcp_json::install_entry(*root, kMcpFile, context.project_id, server_entry(context),
                                             report.warnings);
      !written) {
    return install_failure(written.error());
  }
  report.files_written.push_back(root->path() / kMcpFile);
  if (auto tracked = git_tracked::token_file_warning(root->path(), kMcpFile)) report.warnings.push_back(*tracked);
  bool ignored = add_ignore(*root, kMcpFile, ".gitignore update failed: {}", report.warnings, context.project_id);

  if (auto written = install_settings(*root, context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kSettingsFile);

  if (auto written = ht::file_writer::write_context_envelopes(*root, context, ht::claude::kClaudeCode.prefix, report.files_written);
      !written) {
    return install_failure(written.error());
  }

  ignored = add_ignore(*root, kSettingsFile, ".gitignore update for settings failed: {}", report.warnings,
                       context.project_id) ||
            ignored;
  ignored = add_ignore(*root, kHooksDirEntry, ".gitignore update for hooks dir failed: {}", report.warnings,
                       context.project_id) ||
            ignored;
  report.gitignore_updated = ignored;
  // The `.gitignore` is one of the files the install wrote, when it changed it.
  if (ignored) report.files_written.push_back(root->path() / ".gitignore");
  return report;
}

// Removes the application's entries from one configuration document; true when it changed.
bool strip_document(nlohmann::json& document) {
  if (!document.is_object()) return false;
  bool changed = mcp_json::remove_entry(document);
  if (auto hooks = document.find("hooks"); hooks != document.end() && hooks->is_object()) {
    changed = hooks->erase(std::string(mcp_json::kMarkerKey)) > 0 || changed;
    changed = ht::claude::remove_from(*hooks) || changed;
  }
  return changed;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  UninstallReport report{AgentId::ClaudeCode, {}, false, {}};

  for (std::string_view relative : {kMcpFile, kSettingsFile}) {
    auto read = read_json_for_uninstall(*root, relative, report.warnings);
    if (!read || !strip_document(read->document)) continue;
    auto written = finish_document(context.project_id, *root, relative, read->document);
    if (!written) return install_failure(written.error());
    report.files_modified.push_back(read->target.path);
  }

  ht::file_writer::remove_context_envelopes(*root, ht::claude::kClaudeCode.prefix, report, context.project_id);

  constexpr std::string_view kIgnoreEntries[] = {kMcpFile, kSettingsFile, kHooksDirEntry};
  gitignore::remove_marked_lines(*root, kIgnoreEntries, report, context.project_id);
  originals::sweep_folders(context.project_id, *root);
  return report;
}

AgentDetection detect(const std::filesystem::path& root) { return detect_by_paths(root, ".claude"); }

const AgentInstaller kInstaller{id, target_paths, install, uninstall, detect};

}  // namespace

const AgentInstaller& installer() { return kInstaller; }

void remove_tagged_entries(nlohmann::json& array) {
  if (!array.is_array()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : array) {
    auto tag = element.is_object() ? element.find("_quorvane") : element.end();
    bool tagged = element.is_object() && tag != element.end() && tag->is_boolean() && tag->get<bool>();
    if (!tagged) kept.push_back(std::move(element));
  }
  array = std::move(kept);
}

}  // namespace quorvane::integrations::claude_code
