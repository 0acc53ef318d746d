/*
 * Chooses the installer for an agent, tells whether an agent is installed in a project, and runs
 * installs and uninstalls so that they take effect wholly or not at all. The public run functions
 * take the project's lock and hand over to their _locked forms, which callers already holding that
 * lock use directly. Both forms end in all_or_nothing, which sweeps leftovers, records the agent
 * files and then runs the installer and the caller's commit inside that record. Detection reads
 * the project's files afresh on each call and keeps no state.
 */
#include "integrations/agents.h"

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
#include "integrations/undo.h"

namespace quorvane::integrations {

const AgentInstaller& installer_for(AgentId id) {
  switch (id) {
    case AgentId::ClaudeCode: return claude_code::installer();
    case AgentId::Codex: return codex::installer();
    case AgentId::Cursor: return cursor::installer();
  }
  // Reached only by a value outside the enumerators, which the language allows; is_installed
  // answers false for such a value.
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
  // A file that cannot be used as JSON counts as not managed, so detection never fails; it only
  // answers no.
  auto document = mcp_json::read_if_usable(root, ".codex/hooks.json");
  if (!document || !document->is_object()) return false;
  if (auto marker = document->find(mcp_json::kMarkerKey); marker != document->end() && marker->is_object()) return true;
  auto hooks = document->find("hooks");
  if (hooks == document->end() || !hooks->is_object()) return false;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      // One managed entry in any event's list is enough, so a file that also holds the user's own
      // hooks still counts.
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
  // The read can fail, or succeed without giving a text; both must be ruled out before the inner
  // string is reached.
  return text && *text && core::toml_block::find_block(**text).has_value();
}

}  // namespace

// Either file alone counts as installed, so an installation of which only one half remains is
// still recognised. The TOML file is read only when the hooks file gives no sign.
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

// A root that cannot be opened is passed over silently here, because all_or_nothing opens it again
// and leaves the reporting to the operation.
void sweep_leftovers(const InstallContext& context) {
  if (auto root = core::project_file::Root::open(context.project_root)) leftovers::sweep(*root, context.mcp_token);
}

// Every file an install or uninstall of any agent writes, changes or removes, relative to the
// root, besides the envelopes; the envelopes' folder; and the folders it may create or remove.
constexpr std::string_view kInstallFiles[] = {
    ".mcp.json",          ".gitignore",       ".claude/settings.json",     ".claude/settings.local.json",
    ".cursor/mcp.json",   ".cursor/hooks.json", ".cursor/rules/quorvane.mdc", ".cursor/rules/quorvane.md",
    ".codex/config.toml", ".codex/hooks.json"};
constexpr std::string_view kEnvelopeFolder = ".quorvane/hooks";
constexpr std::string_view kInstallFolders[] = {".quorvane/hooks", ".quorvane", ".claude",
                                                ".cursor/rules",   ".cursor",   ".codex"};

// The scope has to name every path an installer touches: a file missing from these lists would not
// be put back after a failure. The envelopes are covered through their folder instead of by name.
// A new file or folder in any installer therefore needs an entry here too.
undo::Scope agent_files() {
  undo::Scope scope;
  for (std::string_view relative : kInstallFiles) scope.files.emplace_back(relative);
  for (std::string_view folder : kInstallFolders) scope.folders.emplace_back(folder);
  scope.file_folders.emplace_back(kEnvelopeFolder);
  return scope;
}

// Runs `operation` between the record of the agent files' state and its removal: a failure of
// the operation, of `commit` or of the removal puts the files back. A folder that is gone or
// refused is the operation's to report: nothing is recorded for it.
template <typename Report>
InstallResult<Report> all_or_nothing(const InstallContext& context, const std::function<InstallResult<Report>()>& operation,
                                     const Commit& commit) {
  // The sweep comes before the state is recorded, so what it clears away is not brought back when
  // the operation fails.
  sweep_leftovers(context);
  auto root = core::project_file::Root::open(context.project_root);
  // Without a root the operation runs on its own, with no record, and commit is not called.
  if (!root) return operation();
  std::optional<Report> report;
  auto ran = undo::run(context.project_id, *root, agent_files(), [&]() -> InstallResult<void> {
    auto done = operation();
    if (!done) return install_failure(done.error());
    // undo::run carries only success or failure, so the report leaves the lambda through the outer
    // variable. It is filled before commit runs, and the lambda succeeds only after that, which is
    // what the dereference at the end relies on.
    report = std::move(*done);
    // The commit runs last, while the files can still be put back: if the caller cannot complete
    // its own step, the failure returned here undoes the installer's changes as well.
    if (commit) return commit();
    return {};
  });
  if (!ran) return install_failure(ran.error());
  return std::move(*report);
}

}  // namespace

InstallResult<InstallReport> run_install(const AgentInstaller& installer, const InstallContext& context,
                                         const Commit& commit) {
  // The named variable keeps the lock until the function returns, so it covers the operation, the
  // commit and any putting back of files. An unnamed temporary would release it before the work
  // began.
  auto held = core::project_lock::lock(context.project_id);
  return run_install_locked(installer, context, commit);
}

InstallResult<UninstallReport> run_uninstall(const AgentInstaller& installer, const InstallContext& context) {
  auto held = core::project_lock::lock(context.project_id);
  return run_uninstall_locked(installer, context);
}

InstallResult<InstallReport> run_install_locked(const AgentInstaller& installer, const InstallContext& context,
                                                const Commit& commit) {
  return all_or_nothing<InstallReport>(context, [&] { return installer.install(context); }, commit);
}

// The caller must already hold the project's lock, since nothing here takes it. An uninstall gets
// the same treatment as an install, so one that fails halfway leaves the agent's files as they
// were before.
InstallResult<UninstallReport> run_uninstall_locked(const AgentInstaller& installer, const InstallContext& context,
                                                    const Commit& commit) {
  return all_or_nothing<UninstallReport>(context, [&] { return installer.uninstall(context); }, commit);
}

std::vector<CanonicalHook> build_hooks() { return {{"session_start"}, {"user_prompt_submit"}}; }

}  // namespace quorvane::integrations
