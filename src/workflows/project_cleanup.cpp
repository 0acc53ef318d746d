/*
 * Cleans a project's folder in three passes: the installers' own uninstalls, then the hook records
 * in the agents' hook files, then leftover envelope files and the folders they empty.
 * remove_installed drives the passes and shares two lists between them, one of what was removed
 * and one of warnings, which it logs at the end. A failure in one agent or file doesn't stop the
 * rest, and the caller gets no result back. The folder passes run last, since a folder can only go
 * once its contents have.
 */
#include "workflows/project_cleanup.h"

#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/project_file.h"
#include "hook_install/emitters.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "logging/log.h"
#include "workflows/hook_file.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::project_cleanup {

namespace {

namespace fs = std::filesystem;

// Envelope files are ours by place: `.quorvane/hooks/<agent>-<event>.json`.
void remove_leftover_envelopes(const core::project_file::Root& root, std::vector<std::string>& warnings) {
  std::error_code ec;
  const fs::path hooks = root.real() / ".quorvane" / "hooks";
  // symlink_status doesn't follow links, so a `hooks` that is itself a link is left alone along
  // with the files it points to.
  if (!fs::is_directory(fs::symlink_status(hooks, ec))) return;
  // Paths are collected first and removed afterwards, because changing a directory while iterating
  // over it leaves unspecified what the iterator still returns.
  std::vector<fs::path> envelopes;
  for (const auto& entry : fs::directory_iterator(hooks, ec)) {
    // is_regular_file follows links, so a link to a regular file would pass without the separate
    // is_symlink test.
    if (entry.path().extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    envelopes.push_back(entry.path());
  }
  for (const auto& envelope : envelopes) {
    // The target is named relative to the root: `<root>/.quorvane/hooks/a.json` becomes
    // `.quorvane/hooks/a.json`.
    auto target = root.target(envelope.lexically_relative(root.real()));
    if (!target) continue;
    if (auto removed = core::project_file::remove(*target); !removed) {
      warnings.push_back(fmt::format("envelope removal failed: {}", removed.error().display()));
    }
  }
}

// Whether an uninstall would leave the file as it is: JSON documents compare as values (an
// emitter may lay a file out anew without changing anything in it), other texts byte for byte.
bool same_content(const std::string& planned, const std::string& current) {
  if (planned == current) return true;
  // With exceptions off, text that isn't JSON parses to a discarded value. `{"a":1}` and `{ "a": 1
  // }` count as the same, while two differing texts that don't both parse count as different.
  auto a = nlohmann::json::parse(planned, nullptr, false);
  auto b = nlohmann::json::parse(current, nullptr, false);
  return !a.is_discarded() && !b.is_discarded() && a == b;
}

// Removes the folder when it is a real folder (not a link) holding nothing.
void remove_empty_folder_of_ours(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // fs::remove refuses a folder that isn't empty, so a file arriving after the is_empty check is
  // kept.
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

// A failed hook-file uninstall in words.
std::string failure_text(const hook_file::Failure& failure) {
  // Every alternative of Failure must offer display() with the same return type, or this doesn't
  // compile.
  return std::visit([](const auto& error) { return error.display(); }, failure);
}

}  // namespace

void remove_installed(app::state::AppState& state, const std::string& id) {
  // Must run while the project's row still exists: resolve_project reads the row for the token,
  // and without it the function returns here with nothing removed. It also locks the databases
  // itself, so a caller already holding one of those locks would block.
  auto resolved = project_root::resolve_project(state, id);
  if (!resolved) return;  // never given a folder: nothing was installed
  auto root = core::project_file::Root::open(resolved->root);
  if (!root) {
    logging::warn(
        "deleted project's folder is gone; what was installed there could not be removed (if the folder was moved, "
        "uninstall the agents there before deleting, or remove the quorvane entries by hand)",
        {{"project_id", id}, {"path", resolved->root.string()}, {"error", root.error().display()}});
    return;
  }
  std::vector<std::string> warnings;
  std::vector<std::string> removed;
  for (const integrations::AgentInstaller* installer : integrations::all_installers()) {
    const integrations::AgentId agent = installer->id();
    if (!integrations::is_installed(agent, resolved->root)) continue;
    const integrations::InstallContext context{id, resolved->root, resolved->mcp_token, integrations::build_hooks(), 0,
                                               integrations::hook_command::default_client()};
    auto report = integrations::run_uninstall(*installer, context);
    if (!report) {
      warnings.push_back(fmt::format("{}: {}", integrations::agent_variant_name(agent), report.error().display()));
      continue;
    }
    removed.emplace_back(integrations::agent_text_id(agent));
    // An uninstall that succeeds can still report warnings, so an agent may appear both as removed
    // and in a warning.
    for (auto& warning : report->warnings) warnings.push_back(std::move(warning));
  }
  // The hook records rendered into each agent's own hook file: taken out where the file holds
  // some (the uninstall's text differs from the file's), and nowhere else.
  for (const auto agent : quorvane::hook_install::emitters::kAllAgents) {
    // This pass goes over every agent without asking is_installed, so records are also found for
    // an agent the first pass skipped.
    const std::string_view name = quorvane::hook_install::emitters::agent_id_name(agent);
    auto target = root->target(quorvane::hook_install::emitters::relative_target(agent));
    if (!target || !core::project_file::exists(*target)) continue;
    auto text = core::project_file::read(*target);
    // Same call as the one below except for the first flag: this one supplies the merged text to
    // compare, and only a difference leads to the second, which does the removal.
    auto preview = hook_file::apply(state, id, name, true, true);
    // The read has two layers: `!text` is a failed read, `!*text` a read that gave no text.
    if (!text || !*text || !preview) continue;
    if (same_content(preview->emitted.merged_content, **text)) continue;
    auto done = hook_file::apply(state, id, name, false, true);
    if (!done) {
      warnings.push_back(fmt::format("{} hook records: {}", name, failure_text(done.error())));
    } else {
      removed.push_back(fmt::format("{} hook records", name));
    }
  }
  remove_leftover_envelopes(*root, warnings);
  // Inner folder first: `.quorvane` isn't empty while `hooks` is still in it.
  remove_empty_folder_of_ours(root->real() / ".quorvane" / "hooks");
  remove_empty_folder_of_ours(root->real() / ".quorvane");
  for (const auto& warning : warnings) {
    logging::warn("deleted project's folder could not be cleaned entirely",
                  {{"project_id", id}, {"path", resolved->root.string()}, {"warning", warning}});
  }
  // Logged even when nothing was removed, with an empty list.
  logging::info("removed what was installed in the deleted project's folder",
                {{"project_id", id}, {"path", resolved->root.string()}, {"removed", nlohmann::json(removed)}});
}

}  // namespace quorvane::workflows::project_cleanup
