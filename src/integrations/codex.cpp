#include "integrations/codex.h"

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/lines.h"
#include "core/toml_block.h"
#include "integrations/git_tracked.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations::codex {

namespace {

namespace ht = hook_templates;

constexpr std::string_view kConfigFile = ".codex/config.toml";
constexpr std::string_view kHooksFile = ".codex/hooks.json";
constexpr std::string_view kIgnoreEntries[] = {".codex/config.toml", ".codex/hooks.json", ".quorvane/hooks/"};

AgentId id() { return AgentId::Codex; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kConfigFile, TargetKind::McpConfig}, {root / kHooksFile, TargetKind::HookConfig}};
}

// A start line without its own end line: stripping would take the user's lines up to a later
// block's end with it.
std::optional<InstallError> unpaired_block(const project_file::Target& target, std::string_view text) {
  auto line = toml_block::unpaired_start(text);
  if (!line) return std::nullopt;
  return InstallError::refused(
      target.path, fmt::format("line {} opens a managed block ('{}') that is not closed by its '{}' line; refusing to "
                               "strip \u2014 fix the file manually",
                               *line + 1, toml_block::kManaged.start_prefix, toml_block::kManaged.end_line));
}

// The config text to build on: as read, or empty after a malformed file was set aside. Line
// ends become "\n" here, so the first install already writes what every later one will.
InstallResult<std::string> read_config(const project_file::Target& target, std::vector<std::string>& warnings) {
  auto read = project_file::read_text(target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  std::string text = read->value_or("");
  if (lines::trim(text).empty()) return text;
  if (!toml_block::parse_error(text)) {
    if (auto unpaired = unpaired_block(target, text)) return install_failure(*unpaired);
    return lines::join_lines(lines::split_lines(text, lines::LineEnd::AnyCrRun), true);
  }
  auto backup = json_file::set_aside(target.real, "toml", std::chrono::system_clock::now());
  if (!backup) return install_failure(InstallError::io(target.path, backup.error().detail));
  warnings.push_back(fmt::format("{} was malformed; backed up to {}", target.path.string(), backup->string()));
  return std::string();
}

InstallResult<void> install_config(const project_file::Root& root, const InstallContext& context,
                                   std::vector<std::string>& warnings) {
  auto target = target_in(root, kConfigFile);
  if (!target) return install_failure(target.error());
  auto text = read_config(*target, warnings);
  if (!text) return install_failure(text.error());
  const std::string user_part = toml_block::ensure_codex_hooks(strip_quorvane_block(*text));
  const std::string combined = toml_block::append_block(user_part, render_block(context));
  if (auto invalid = toml_block::parse_error(combined)) {
    return install_failure(InstallError::serialize(fmt::format("generated TOML invalid: {}", *invalid)));
  }
  if (auto written = project_file::write(*target, combined, project_file::Privacy::Secret); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

InstallResult<void> install_hooks_file(const project_file::Root& root, const InstallContext& context,
                                       std::vector<std::string>& warnings) {
  // Codex reads this file with unknown members refused: an installation marker written here by
  // an earlier version goes, and the managed entries are known by their commands.
  return ht::claude::install_hooks_file(root, context, ht::claude::kCodex, kHooksFile, warnings,
                                        [](nlohmann::json& document) {
                                          document.erase(std::string(mcp_json::kMarkerKey));
                                        });
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::Codex, {}, false, {}};
  constexpr std::string_view kWritten[] = {kConfigFile, kHooksFile, ".quorvane/hooks/codex-session-start.json",
                                        ".quorvane/hooks/codex-user-prompt-submit.json"};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());

  if (auto written = install_config(*root, context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kConfigFile);
  if (auto tracked = git_tracked::token_file_warning(root->path(), kConfigFile)) report.warnings.push_back(*tracked);
  if (auto written = install_hooks_file(*root, context, report.warnings); !written) {
    return install_failure(written.error());
  }
  report.files_written.push_back(root->path() / kHooksFile);

  if (auto written = ht::file_writer::write_context_envelopes(*root, context, ht::claude::kCodex.prefix, report.files_written);
      !written) {
    return install_failure(written.error());
  }

  for (std::string_view entry : kIgnoreEntries) {
    auto added = gitignore::add_line_with_marker(*root, entry);
    if (!added) {
      report.warnings.push_back(fmt::format(".gitignore update for {} failed: {}", entry, added.error().display()));
    } else if (*added) {
      report.gitignore_updated = true;
    }
  }
  return report;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  UninstallReport report{AgentId::Codex, {}, false, {}};

  if (auto config = read_for_uninstall(*root, kConfigFile, report.warnings)) {
    if (auto unpaired = unpaired_block(config->target, config->text)) {
      report.warnings.push_back(fmt::format("{}; left untouched", unpaired->display()));
    } else if (std::string stripped = strip_quorvane_block(config->text); stripped != config->text) {
      if (auto written = project_file::write(config->target, stripped, project_file::Privacy::Shared); !written) {
        return install_failure(InstallError::from_file(written.error()));
      }
      report.files_modified.push_back(config->target.path);
    }
  }

  if (auto read = read_json_for_uninstall(*root, kHooksFile, report.warnings); read && read->document.is_object()) {
    nlohmann::json& document = read->document;
    bool changed = document.erase(std::string(mcp_json::kMarkerKey)) > 0;
    if (auto hooks = document.find("hooks"); hooks != document.end() && hooks->is_object()) {
      changed = ht::claude::remove_from(*hooks) || changed;
    }
    if (changed) {
      if (auto written = write_document(read->target, document, project_file::Privacy::Shared); !written) {
        return install_failure(written.error());
      }
      report.files_modified.push_back(read->target.path);
    }
  }

  ht::file_writer::remove_context_envelopes(*root, ht::claude::kCodex.prefix, report);

  gitignore::remove_marked_lines(*root, kIgnoreEntries, report);
  return report;
}

AgentDetection detect(const std::filesystem::path& root) { return detect_by_paths(root, ".codex"); }

const AgentInstaller kInstaller{id, target_paths, install, uninstall, detect};

}  // namespace

const AgentInstaller& installer() { return kInstaller; }

std::string strip_quorvane_block(std::string_view text) { return toml_block::strip_blocks(text); }

std::string render_block(const InstallContext& context) {
  return fmt::format("{} v={} project={}\n[mcp_servers.quorvane]\nurl = {}\nhttp_headers = {{ Authorization = {} }}\n{}",
                     toml_block::kManaged.start_prefix, 1, context.project_id,
                     toml_block::encode_string(fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)),
                     toml_block::encode_string(fmt::format("Bearer {}", context.mcp_token)),
                     toml_block::kManaged.end_line);
}

}  // namespace quorvane::integrations::codex
