#include "integrations/claude_code.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_file.h"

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

// Adds a managed `.gitignore` line; a problem it can go on past is a warning and counts as not
// added, any other failure ends the install.
InstallResult<bool> add_ignore(const core::project_file::Root& root, std::string_view entry, std::string_view warning,
                               std::vector<std::string>& warnings, std::string_view project_id) {
  auto added = gitignore::add_line_with_marker(root, entry, project_id);
  if (!added && !can_go_on_past(added.error())) return install_failure(added.error());
  if (!added) {
    warnings.push_back(fmt::format(fmt::runtime(warning), added.error().display()));
    return false;
  }
  return *added;
}

InstallResult<bool> install_settings(const core::project_file::Root& root, const InstallContext& context,
                                     std::vector<std::string>& warnings) {
  return ht::claude::install_hooks_file(root, context, ht::claude::kClaudeCode, kSettingsFile, warnings,
                                        [](nlohmann::json& document) {
                                          document["hooks"].erase(std::string(mcp_json::kMarkerKey));
                                        });
}

constexpr std::string_view kLocalSettingsFile = ".claude/settings.local.json";
constexpr std::string_view kServerName = "quorvane";
constexpr std::string_view kToolsRule = "mcp__quorvane";

// Adds `value` to the string array `key` of `object` (made when missing); false when it is
// there already or the member is no array.
bool add_to_list(nlohmann::json& object, std::string_view key, std::string_view value) {
  nlohmann::json& list = object[std::string(key)];
  if (list.is_null()) list = nlohmann::json::array();
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item == value) return false;
  }
  list.push_back(value);
  return true;
}

// Takes `value` out of the string array `key` of `object`, and the array when it held nothing
// else.
void remove_from_list(nlohmann::json& object, std::string_view key, std::string_view value) {
  auto list = object.find(std::string(key));
  if (list == object.end() || !list->is_array()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& item : *list) {
    if (item != value) kept.push_back(std::move(item));
  }
  if (kept.empty()) {
    object.erase(list);
  } else {
    *list = std::move(kept);
  }
}

bool list_holds(const nlohmann::json& object, std::string_view key, std::string_view value) {
  auto list = object.find(std::string(key));
  if (list == object.end() || !list->is_array()) return false;
  return std::find(list->begin(), list->end(), nlohmann::json(value)) != list->end();
}

// The user's personal approval of the project's MCP server, in the settings file Claude Code
// keeps for one user and never commits: the server of `.mcp.json` enabled
// (enabledMcpjsonServers) and its tools allowed (permissions.allow "mcp__quorvane").
InstallResult<void> approve_server(const core::project_file::Root& root, const InstallContext& context,
                                   InstallReport& report) {
  if (auto tracked = git_tracked::is_tracked(root.path(), kLocalSettingsFile); tracked) {
    report.warnings.push_back(fmt::format(
        "{} is tracked by git, so the install did not write your approval into it: approve the \"quorvane\" server "
        "when Claude Code asks",
        kLocalSettingsFile));
    return {};
  }
  auto target = target_in(root, kLocalSettingsFile);
  if (!target) return install_failure(target.error());
  // The approval is one user's: the file gets its own ignore line before it is written, so that
  // `git add -A` never shares it with the team.
  auto personal = add_ignore(root, kLocalSettingsFile, ".gitignore update for the personal settings failed: {}",
                             report.warnings, context.project_id);
  if (!personal) return install_failure(personal.error());
  if (*personal) {
    report.gitignore_updated = true;
    const auto gitignore = root.path() / ".gitignore";
    if (std::find(report.files_written.begin(), report.files_written.end(), gitignore) == report.files_written.end()) {
      report.files_written.push_back(gitignore);
    }
  }
  auto document = core::json_file::read_json_or_refuse(*target);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(fmt::format("{} root must be an object", kLocalSettingsFile)));
  }
  nlohmann::json& permissions = (*document)["permissions"];
  if (permissions.is_null()) permissions = nlohmann::json::object();
  if (!permissions.is_object()) return install_failure(InstallError::serialize("permissions must be an object"));
  add_to_list(*document, "enabledMcpjsonServers", kServerName);
  add_to_list(permissions, "allow", kToolsRule);
  auto text = core::json_file::pretty_text(*document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  auto written = originals::write(context.project_id, root, kLocalSettingsFile, *text, originals::Kind::Json,
                                  core::project_file::Privacy::Shared);
  if (!written) return install_failure(written.error());
  if (*written) report.files_written.push_back(root.path() / kLocalSettingsFile);
  // What the note says of git is what git answers, since a nested .gitignore can take a file back.
  const bool committable = git_tracked::is_committable(root.path(), kLocalSettingsFile);
  report.notes.push_back(fmt::format(
      "Approved the project's MCP server \"quorvane\" for you alone in {}: \"quorvane\" in enabledMcpjsonServers and "
      "\"mcp__quorvane\" in permissions.allow ({}; nothing the team shares was changed)",
      kLocalSettingsFile,
      committable ? "git would still add this file, as a rule of the repository lets it in: keep it out of your commits"
                  : "a line in .gitignore keeps this file out of git"));
  return {};
}

// The uninstall's half: only the values the approval added go (the file's first state says
// which were there before), and the file is handed back as it was when nothing else changed.
InstallResult<bool> withdraw_approval(const core::project_file::Root& root, std::string_view project_id,
                                      std::vector<std::string>& warnings) {
  auto recorded = originals::recorded(project_id, root, kLocalSettingsFile);
  if (!recorded) return false;
  nlohmann::json before = nlohmann::json::object();
  if (*recorded) {
    auto parsed = core::json_file::parse_config(**recorded);
    if (parsed && parsed->is_object()) before = std::move(*parsed);
  }
  auto read = read_json_for_uninstall(root, kLocalSettingsFile, warnings);
  if (!read || !read->document.is_object()) return false;
  nlohmann::json& document = read->document;
  if (!list_holds(before, "enabledMcpjsonServers", kServerName)) remove_from_list(document, "enabledMcpjsonServers", kServerName);
  const nlohmann::json no_permissions = nlohmann::json::object();
  const nlohmann::json& permissions_before =
      before.contains("permissions") && before["permissions"].is_object() ? before["permissions"] : no_permissions;
  if (auto permissions = document.find("permissions"); permissions != document.end() && permissions->is_object() &&
                                                       !list_holds(permissions_before, "allow", kToolsRule)) {
    remove_from_list(*permissions, "allow", kToolsRule);
    if (permissions->empty() && !before.contains("permissions")) document.erase(permissions);
  }
  return finish_document(project_id, root, kLocalSettingsFile, document);
}

// Every JSON file the install merges into, checked before anything is written: a file it cannot
// merge into ends the install with the project as it was.
InstallResult<void> check_files(const core::project_file::Root& root, const InstallContext& context) {
  if (auto checked = check_mergeable(root, kMcpFile, Malformed::SetAside, mcp_json::entry_problem); !checked) {
    return checked;
  }
  if (auto checked = check_mergeable(root, kSettingsFile, Malformed::SetAside,
                                     [&](const nlohmann::json& document) {
                                       return ht::claude::hooks_file_problem(document, context, ht::claude::kClaudeCode);
                                     });
      !checked) {
    return checked;
  }
  if (!context.approve_mcp || git_tracked::is_tracked(root.path(), kLocalSettingsFile)) return {};
  // The personal settings are never set aside: the approval goes in beside what the user keeps there.
  return check_mergeable(root, kLocalSettingsFile, Malformed::Refuse,
                         [](const nlohmann::json& document) { return object_problem(document, {"permissions"}); });
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::ClaudeCode, {}, false, {}};
  constexpr std::string_view kWritten[] = {kMcpFile, kSettingsFile, ".quorvane/hooks/claude-session-start.json",
                                        ".quorvane/hooks/claude-user-prompt-submit.json"};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());
  if (auto mergeable = check_files(*root, context); !mergeable) return install_failure(mergeable.error());

  bool ignored = false;
  auto written_entry = mcp_json::install_untracked_entry(*root, kMcpFile, context.project_id, server_entry(context),
                                                         report.warnings, ignored);
  if (!written_entry) return install_failure(written_entry.error());
  if (*written_entry) report.files_written.push_back(root->path() / kMcpFile);

  // The shared settings hold no token: they stay in git, for the team.
  if (auto written = install_settings(*root, context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kSettingsFile);

  if (auto written = ht::file_writer::write_context_envelopes(*root, context, ht::claude::kClaudeCode.prefix, report.files_written);
      !written) {
    return install_failure(written.error());
  }

  auto hooks_ignored =
      add_ignore(*root, kHooksDirEntry, ".gitignore update for hooks dir failed: {}", report.warnings, context.project_id);
  if (!hooks_ignored) return install_failure(hooks_ignored.error());
  ignored = *hooks_ignored || ignored;
  report.gitignore_updated = ignored;
  // The `.gitignore` is one of the files the install wrote, when it changed it.
  if (ignored) report.files_written.push_back(root->path() / ".gitignore");

  // Claude Code reads a project's settings, hooks included, only from the folder it starts in.
  report.notes.push_back(fmt::format(
      "Start Claude Code in the project's root ({}): it reads the project's hook settings only from the folder it "
      "starts in, so a session started in a sub-folder gets no Quorvane context and no rule checks",
      root->path().string()));
  if (context.approve_mcp) {
    if (auto approved = approve_server(*root, context, report); !approved) return install_failure(approved.error());
  } else {
    report.notes.push_back(
        "Claude Code asks once whether to use the project's MCP server \"quorvane\" from .mcp.json: choose to use it "
        "(or install again with the approval option, which approves it for you alone in .claude/settings.local.json); "
        "until then Quorvane's MCP tools are off in this project");
  }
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
    // The shared settings may hold a teammate's committed entries from before the install; the
    // token file is never committed, so an entry there before is an earlier install's.
    std::function<void(nlohmann::json&)> strip;
    if (relative == kSettingsFile) strip = [](nlohmann::json& original) { strip_document(original); };
    auto written = finish_document(context.project_id, *root, relative, read->document, strip);
    if (!written) return install_failure(written.error());
    report.files_modified.push_back(read->target.path);
  }

  auto withdrawn = withdraw_approval(*root, context.project_id, report.warnings);
  if (!withdrawn) return install_failure(withdrawn.error());
  if (*withdrawn) report.files_modified.push_back(root->path() / kLocalSettingsFile);

  if (auto removed = ht::file_writer::remove_context_envelopes(*root, ht::claude::kClaudeCode.prefix, report, context.project_id);
      !removed) {
    return install_failure(removed.error());
  }

  // The settings line is one an earlier version added; a line that was there before the
  // install stays (gitignore::remove_marked_line).
  constexpr std::string_view kIgnoreEntries[] = {kMcpFile, kSettingsFile, kHooksDirEntry, kLocalSettingsFile};
  if (auto cleaned = gitignore::remove_marked_lines(*root, kIgnoreEntries, report, context.project_id); !cleaned) {
    return install_failure(cleaned.error());
  }
  if (auto swept = originals::sweep_folders(context.project_id, *root); !swept) return install_failure(swept.error());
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
