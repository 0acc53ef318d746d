#include "integrations/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/project_file.h"
#include "core/project_lock.h"
#include "core/toml_block.h"
#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
#include "integrations/hook_templates.h"
#include "integrations/leftovers.h"
#include "integrations/mcp_json.h"

namespace quorvane::integrations {

const AgentInstaller& installer_for(AgentId id) {
  switch (id) {
    case AgentId::ClaudeCode: return claude_code::installer();
    case AgentId::Codex: return codex::installer();
    case AgentId::Cursor: return cursor::installer();
  }
  return claude_code::installer();
}

std::array<const AgentInstaller*, 3> all_installers() {
  return {&claude_code::installer(), &cursor::installer(), &codex::installer()};
}

bool has_quorvane_mcp_marker(const std::filesystem::path& root) { return mcp_json::file_has_marker(root, ".mcp.json"); }

bool has_cursor_marker(const std::filesystem::path& root) { return mcp_json::file_has_marker(root, ".cursor/mcp.json"); }

namespace {

// A managed entry in one of the hooks file's event arrays, or the marker an earlier version put
// at its root.
bool codex_hooks_file_is_managed(const std::filesystem::path& root) {
  auto document = mcp_json::read_if_usable(root, ".codex/hooks.json");
  if (!document || !document->is_object()) return false;
  if (auto marker = document->find(mcp_json::kMarkerKey); marker != document->end() && marker->is_object()) return true;
  auto hooks = document->find("hooks");
  if (hooks == document->end() || !hooks->is_object()) return false;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      if (hook_templates::claude::entry_is_quorvane(entry)) return true;
    }
  }
  return false;
}

bool codex_config_has_block(const std::filesystem::path& root) {
  auto opened = core::project_file::Root::open(root);
  if (!opened) return false;
  auto target = opened->target(".codex/config.toml");
  if (!target) return false;
  auto text = core::project_file::read_text(*target);
  return text && *text && core::toml_block::find_block(**text).has_value();
}

}  // namespace

bool has_codex_marker(const std::filesystem::path& root) {
  return codex_hooks_file_is_managed(root) || codex_config_has_block(root);
}

bool is_installed(AgentId id, const std::filesystem::path& root) {
  switch (id) {
    case AgentId::ClaudeCode: return has_quorvane_mcp_marker(root);
    case AgentId::Codex: return has_codex_marker(root);
    case AgentId::Cursor: return has_cursor_marker(root);
  }
  return false;
}

namespace {

void sweep_leftovers(const InstallContext& context) {
  if (auto root = core::project_file::Root::open(context.project_root)) leftovers::sweep(*root, context.mcp_token);
}

// Every file an install of any agent writes, changes or removes, relative to the root, besides
// the envelopes; and the folders it may create, deepest first.
constexpr std::string_view kInstallFiles[] = {
    ".mcp.json",          ".gitignore",       ".claude/settings.json",     ".claude/settings.local.json",
    ".cursor/mcp.json",   ".cursor/hooks.json", ".cursor/rules/quorvane.mdc", ".cursor/rules/quorvane.md",
    ".codex/config.toml", ".codex/hooks.json"};
constexpr std::string_view kEnvelopeFolder = ".quorvane/hooks";
constexpr std::string_view kInstallFolders[] = {".quorvane/hooks", ".quorvane", ".claude",
                                                ".cursor/rules",   ".cursor",   ".codex"};

struct FileBefore {
  std::string relative;
  std::optional<std::string> bytes;  // none: there was no file
  mode_t mode = 0;
};

// The project's files an install may touch, as they were before it: what a failed install puts
// back, so that a failure part-way leaves the project as it was rather than half installed.
struct ProjectBefore {
  std::vector<FileBefore> files;
  std::set<std::string> envelopes;
  std::vector<std::string> missing_folders;
};

std::optional<FileBefore> file_before(const core::project_file::Root& root, const std::string& relative) {
  auto target = root.target(relative);
  if (!target) return std::nullopt;
  auto bytes = core::project_file::read(*target);
  // A target the install would refuse is left to it: it writes nothing there.
  if (!bytes) return std::nullopt;
  FileBefore before{relative, std::move(*bytes), 0};
  struct stat info {};
  if (before.bytes && ::stat(target->real.c_str(), &info) == 0) before.mode = info.st_mode & 07777;
  return before;
}

std::set<std::string> envelope_files(const core::project_file::Root& root) {
  std::set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(root.real() / kEnvelopeFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.insert(it->path().filename().string());
  }
  return names;
}

ProjectBefore take_before(const core::project_file::Root& root) {
  ProjectBefore before;
  for (std::string_view relative : kInstallFiles) {
    if (auto file = file_before(root, std::string(relative))) before.files.push_back(std::move(*file));
  }
  before.envelopes = envelope_files(root);
  for (const std::string& name : before.envelopes) {
    if (auto file = file_before(root, std::string(kEnvelopeFolder) + "/" + name)) before.files.push_back(std::move(*file));
  }
  for (std::string_view folder : kInstallFolders) {
    std::error_code ec;
    if (!std::filesystem::exists(root.real() / folder, ec)) before.missing_folders.emplace_back(folder);
  }
  return before;
}

// Puts every file back as it was (bytes and mode, or no file) and removes the folders the
// install made, when they are empty. Best effort: what cannot be put back stays as it is.
void put_back(const core::project_file::Root& root, const ProjectBefore& before) {
  for (const FileBefore& file : before.files) {
    auto target = root.target(file.relative);
    if (!target) continue;
    auto now = core::project_file::read(*target);
    if (!now) continue;
    if (!file.bytes) {
      if (*now) (void)core::project_file::remove(*target);
      continue;
    }
    if (*now != file.bytes) {
      if (!core::project_file::write(*target, *file.bytes, core::project_file::Privacy::Shared)) continue;
    }
    struct stat info {};
    if (::stat(target->real.c_str(), &info) == 0 && (info.st_mode & 07777) != file.mode) {
      ::chmod(target->real.c_str(), file.mode);
    }
  }
  for (const std::string& name : envelope_files(root)) {
    if (before.envelopes.contains(name)) continue;
    if (auto target = root.target(std::string(kEnvelopeFolder) + "/" + name)) (void)core::project_file::remove(*target);
  }
  for (const std::string& folder : before.missing_folders) ::rmdir((root.real() / folder).c_str());
}

}  // namespace

InstallResult<InstallReport> run_install(const AgentInstaller& installer, const InstallContext& context) {
  auto held = core::project_lock::lock(context.project_id);
  sweep_leftovers(context);
  auto root = core::project_file::Root::open(context.project_root);
  std::optional<ProjectBefore> before;
  if (root) before = take_before(*root);
  auto report = installer.install(context);
  if (!report && before) put_back(*root, *before);
  return report;
}

InstallResult<UninstallReport> run_uninstall(const AgentInstaller& installer, const InstallContext& context) {
  auto held = core::project_lock::lock(context.project_id);
  sweep_leftovers(context);
  return installer.uninstall(context);
}

std::vector<CanonicalHook> build_hooks() { return {{"session_start"}, {"user_prompt_submit"}}; }

}  // namespace quorvane::integrations
