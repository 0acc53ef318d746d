#include "integrations/claude_code.h"

#include <fmt/format.h>

#include "core/json_file.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations::claude_code {

namespace {

namespace ht = hook_templates;

constexpr std::string_view kAgentPrefix = "claude";
constexpr std::string_view kMcpFile = ".mcp.json";
constexpr std::string_view kSettingsFile = ".claude/settings.json";
constexpr std::string_view kHooksDirEntry = ".quorvane/hooks/";

AgentId id() { return AgentId::ClaudeCode; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kMcpFile, TargetKind::McpConfig}, {root / kSettingsFile, TargetKind::HookConfig}};
}

nlohmann::json server_entry(const InstallContext& context) {
  return nlohmann::json{{"headers", {{"Authorization", fmt::format("Bearer {}", context.mcp_token)}}},
                        {"type", "http"},
                        {"url", fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)}};
}

// Adds a managed `.gitignore` line; a failure is a warning and counts as not added.
bool add_ignore(const std::filesystem::path& root, std::string_view entry, std::string_view warning,
                std::vector<std::string>& warnings) {
  auto added = gitignore::add_line_with_marker(root / ".gitignore", entry);
  if (!added) {
    warnings.push_back(fmt::format(fmt::runtime(warning), added.error().display()));
    return false;
  }
  return *added;
}

InstallResult<void> install_settings(const InstallContext& context, std::vector<std::string>& warnings) {
  const std::filesystem::path path = context.project_root / kSettingsFile;
  auto document = json_file::read_json_or_backup(path, warnings);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(".claude/settings.json root must be an object"));
  }
  if (!document->contains("hooks")) (*document)["hooks"] = nlohmann::json::object();
  nlohmann::json& hooks = (*document)["hooks"];
  if (!hooks.is_object()) return install_failure(InstallError::serialize("hooks must be an object"));
  hooks.erase(std::string(mcp_json::kMarkerKey));
  if (auto merged = ht::claude::write_into(context, kAgentPrefix, hooks); !merged) return merged;
  return mcp_json::write_document(path, *document);
}

InstallResult<InstallReport> install(const InstallContext& context) {
  const std::filesystem::path& root = context.project_root;
  InstallReport report{AgentId::ClaudeCode, {}, false, {}};

  if (auto written = mcp_json::install_entry(root / kMcpFile, kMcpFile, context.project_id, server_entry(context),
                                             report.warnings);
      !written) {
    return install_failure(written.error());
  }
  report.files_written.push_back(root / kMcpFile);
  bool ignored = add_ignore(root, kMcpFile, ".gitignore update failed: {}", report.warnings);

  if (auto written = install_settings(context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root / kSettingsFile);

  for (const CanonicalHook& hook : context.hooks) {
    nlohmann::json envelope;
    if (hook.event == "session_start") {
      envelope = ht::instruction::render_session_start_envelope(ht::instruction::kSessionStartPlaceholder);
    } else if (hook.event == "user_prompt_submit") {
      envelope = ht::instruction::render_claude_envelope();
    } else {
      continue;
    }
    auto path = ht::file_writer::write_envelope(root, kAgentPrefix, hook.event, envelope);
    if (!path) return install_failure(path.error());
    report.files_written.push_back(*path);
  }

  ignored = add_ignore(root, kSettingsFile, ".gitignore update for settings failed: {}", report.warnings) || ignored;
  ignored = add_ignore(root, kHooksDirEntry, ".gitignore update for hooks dir failed: {}", report.warnings) || ignored;
  report.gitignore_updated = ignored;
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
  const std::filesystem::path& root = context.project_root;
  UninstallReport report{AgentId::ClaudeCode, {}, false, {}};

  for (std::string_view relative : {kMcpFile, kSettingsFile}) {
    const std::filesystem::path path = root / relative;
    auto document = mcp_json::read_for_uninstall(path, report.warnings);
    if (!document || !strip_document(*document)) continue;
    if (auto written = mcp_json::write_document(path, *document); !written) return install_failure(written.error());
    report.files_modified.push_back(path);
  }

  for (std::string_view event : {"session_start", "user_prompt_submit"}) {
    auto removed = ht::file_writer::remove_envelope(root, kAgentPrefix, event);
    if (!removed) {
      report.warnings.push_back(fmt::format("envelope removal failed: {}", removed.error().display()));
    } else if (*removed) {
      report.files_modified.push_back(ht::file_writer::envelope_path(root, kAgentPrefix, event));
    }
  }
  if (auto pruned = ht::file_writer::prune_empty_hooks_dir(root); !pruned) {
    report.warnings.push_back(fmt::format("prune .quorvane/hooks/ failed: {}", pruned.error().display()));
  }

  constexpr std::string_view kIgnoreEntries[] = {kMcpFile, kSettingsFile, kHooksDirEntry};
  gitignore::remove_marked_lines(root, kIgnoreEntries, report);
  return report;
}

AgentDetection detect(const std::filesystem::path& root) {
  AgentDetection detection;
  detection.detected_paths = existing_paths(root, ".claude");
  detection.detected = !detection.detected_paths.empty();
  return detection;
}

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
