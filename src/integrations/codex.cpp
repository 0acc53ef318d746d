#include "integrations/codex.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/json_file.h"
#include "core/lines.h"
#include "core/toml_block.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations::codex {

namespace {

namespace ht = hook_templates;

constexpr std::string_view kAgentPrefix = "codex";
constexpr std::string_view kConfigFile = ".codex/config.toml";
constexpr std::string_view kHooksFile = ".codex/hooks.json";
constexpr std::string_view kIgnoreEntries[] = {".codex/config.toml", ".codex/hooks.json", ".quorvane/hooks/"};

AgentId id() { return AgentId::Codex; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kConfigFile, TargetKind::McpConfig}, {root / kHooksFile, TargetKind::HookConfig}};
}

std::optional<std::string> toml_error(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    return std::string(error.description());
  }
}

// The config text to build on: as read, or empty after a malformed file was set aside.
InstallResult<std::string> read_config(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  auto read = json_file::read_text_if_exists(path);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  std::string text = read->value_or("");
  if (lines::trim(text).empty() || !toml_error(text)) return text;
  auto backup = json_file::set_aside(path, "toml", std::chrono::system_clock::now());
  if (!backup) return install_failure(InstallError::io(path, backup.error().detail));
  warnings.push_back(fmt::format("{} was malformed; backed up to {}", path.string(), backup->string()));
  return std::string();
}

InstallResult<void> install_config(const InstallContext& context, std::vector<std::string>& warnings) {
  const std::filesystem::path path = context.project_root / kConfigFile;
  auto text = read_config(path, warnings);
  if (!text) return install_failure(text.error());
  const std::string user_part = toml_block::ensure_codex_hooks(strip_quorvane_block(*text));
  const std::string combined = toml_block::append_block(user_part, render_block(context));
  if (auto invalid = toml_error(combined)) {
    return install_failure(InstallError::serialize(fmt::format("generated TOML invalid: {}", *invalid)));
  }
  if (auto written = atomic_write::atomic_write(path, combined); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

InstallResult<void> install_hooks_file(const InstallContext& context, std::vector<std::string>& warnings) {
  return ht::claude::install_hooks_file(context, kAgentPrefix, kHooksFile, warnings, [&](nlohmann::json& document) {
    document[std::string(mcp_json::kMarkerKey)] = mcp_json::marker_object(context.project_id);
  });
}

InstallResult<InstallReport> install(const InstallContext& context) {
  const std::filesystem::path& root = context.project_root;
  InstallReport report{AgentId::Codex, {}, false, {}};

  if (auto written = install_config(context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root / kConfigFile);
  if (auto written = install_hooks_file(context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root / kHooksFile);

  if (auto written = ht::file_writer::write_context_envelopes(context, kAgentPrefix, report.files_written); !written) {
    return install_failure(written.error());
  }

  for (std::string_view entry : kIgnoreEntries) {
    auto added = gitignore::add_line_with_marker(root / ".gitignore", entry);
    if (!added) {
      report.warnings.push_back(fmt::format(".gitignore update for {} failed: {}", entry, added.error().display()));
    } else if (*added) {
      report.gitignore_updated = true;
    }
  }
  return report;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  const std::filesystem::path& root = context.project_root;
  UninstallReport report{AgentId::Codex, {}, false, {}};

  const std::filesystem::path config = root / kConfigFile;
  if (auto read = json_file::read_text_if_exists(config); !read) {
    report.warnings.push_back(fmt::format("could not read {}: {}", config.string(), read.error().detail));
  } else if (*read) {
    std::string stripped = strip_quorvane_block(**read);
    if (stripped != **read) {
      if (auto written = atomic_write::atomic_write(config, stripped); !written) {
        return install_failure(InstallError::from_file(written.error()));
      }
      report.files_modified.push_back(config);
    }
  }

  const std::filesystem::path hooks_file = root / kHooksFile;
  if (auto document = mcp_json::read_for_uninstall(hooks_file, report.warnings); document && document->is_object()) {
    bool changed = document->erase(std::string(mcp_json::kMarkerKey)) > 0;
    if (auto hooks = document->find("hooks"); hooks != document->end() && hooks->is_object()) {
      changed = ht::claude::remove_from(*hooks) || changed;
    }
    if (changed) {
      if (auto written = mcp_json::write_document(hooks_file, *document); !written) return install_failure(written.error());
      report.files_modified.push_back(hooks_file);
    }
  }

  ht::file_writer::remove_context_envelopes(root, kAgentPrefix, report);

  gitignore::remove_marked_lines(root, kIgnoreEntries, report);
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
