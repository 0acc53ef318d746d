#include "integrations/agents.h"

#include "core/project_lock.h"
#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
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

bool has_codex_marker(const std::filesystem::path& root) {
  auto document = mcp_json::read_if_usable(root, ".codex/hooks.json");
  if (!document || !document->is_object()) return false;
  auto marker = document->find(mcp_json::kMarkerKey);
  return marker != document->end() && marker->is_object();
}

bool is_installed(AgentId id, const std::filesystem::path& root) {
  switch (id) {
    case AgentId::ClaudeCode: return has_quorvane_mcp_marker(root);
    case AgentId::Codex: return has_codex_marker(root);
    case AgentId::Cursor: return has_cursor_marker(root);
  }
  return false;
}

InstallResult<InstallReport> run_install(const AgentInstaller& installer, const InstallContext& context) {
  auto held = project_lock::lock(context.project_id);
  return installer.install(context);
}

InstallResult<UninstallReport> run_uninstall(const AgentInstaller& installer, const InstallContext& context) {
  auto held = project_lock::lock(context.project_id);
  return installer.uninstall(context);
}

std::vector<CanonicalHook> build_hooks() { return {{"session_start"}, {"user_prompt_submit"}}; }

}  // namespace quorvane::integrations
