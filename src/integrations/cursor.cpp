#include "integrations/cursor.h"

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/lines.h"
#include "core/marker_block.h"
#include "core/project_file.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"
#include "integrations/originals.h"

namespace quorvane::integrations::cursor {

namespace {

constexpr std::string_view kMcpFile = ".cursor/mcp.json";
constexpr std::string_view kRulesFile = ".cursor/rules/quorvane.mdc";
// Where earlier versions kept the rules: Cursor applies a file without frontmatter only when the
// user mentions it.
constexpr std::string_view kOldRulesFile = ".cursor/rules/quorvane.md";
constexpr std::string_view kHooksFile = ".cursor/hooks.json";

AgentId id() { return AgentId::Cursor; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kMcpFile, TargetKind::McpConfig}, {root / kRulesFile, TargetKind::Rules}};
}

nlohmann::json server_entry(const InstallContext& context) {
  return nlohmann::json{{"headers",
                         {{"Authorization", fmt::format("Bearer {}", context.mcp_token)},
                          {std::string(mcp_json::kAgentHeader), agent_text_id(AgentId::Cursor)}}},
                        {"url", fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)}};
}

// The text without its leading frontmatter (a first line "---" up to the next line "---"): in
// the application's rules file the frontmatter is the application's. A text whose first "---"
// is never closed has no frontmatter. What follows is kept byte for byte, so an uninstall gives
// back the user's own line ends.
std::string without_frontmatter(std::string_view text) {
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const bool fence = core::lines::trim(text.substr(start, end - start)) == "---";
    if (first && !fence) return std::string(text);
    if (!first && fence) return std::string(text.substr(next));
    first = false;
    start = next;
  }
  return std::string(text);
}

InstallResult<void> install_rules(const core::project_file::Root& root, const InstallContext& context) {
  auto target = target_in(root, kRulesFile);
  if (!target) return install_failure(target.error());
  auto read = core::project_file::read_text(*target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  const std::string users = core::marker_block::strip_blocks(without_frontmatter(read->value_or("")));
  const std::string text = std::string(hook_templates::cursor::kRulesFrontmatter) +
                           core::marker_block::append_block(users, hook_templates::cursor::render_rules_block(context));
  auto written = originals::write(context.project_id, root, kRulesFile, text, originals::Kind::Text,
                                  core::project_file::Privacy::Shared);
  if (!written) return install_failure(written.error());
  return {};
}

// The hook client's entries of `.cursor/hooks.json` taken out of every event array; an array
// they alone filled goes with them.
bool strip_client_entries(nlohmann::json& events) {
  bool removed = false;
  std::vector<std::string> emptied;
  for (auto& [event, entries] : events.items()) {
    if (!entries.is_array()) continue;
    const std::size_t before = entries.size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : entries) {
      if (!hook_templates::cursor::is_client_entry(entry, "cursor")) kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
    if (entries.size() == before) continue;
    removed = true;
    if (entries.empty()) emptied.push_back(event);
  }
  for (const auto& event : emptied) events.erase(event);
  return removed;
}

// What keeps install_hooks from merging into `.cursor/hooks.json`.
std::optional<std::string> hooks_problem(const nlohmann::json& document) {
  if (auto problem = object_problem(document, {"hooks"})) return problem;
  auto events = document.find("hooks");
  if (events == document.end()) return std::nullopt;
  for (const auto& [event, entry] : hook_templates::cursor::client_entries("")) {
    if (events->contains(event) && !(*events)[event].is_array()) {
      return fmt::format("its \"hooks.{}\" member is not a JSON array", event);
    }
  }
  return std::nullopt;
}

// `.cursor/hooks.json` as Cursor reads it ({"version": 1, "hooks": {event: [entries]}}, "Cursor
// reads this file only as" that shape): the client's entries replaced, everything else kept.
InstallResult<void> install_hooks(const core::project_file::Root& root, const InstallContext& context,
                                  std::vector<std::string>& warnings) {
  auto target = target_in(root, kHooksFile);
  if (!target) return install_failure(target.error());
  auto document = core::json_file::read_json_or_backup(*target, warnings);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(fmt::format("{} root must be an object", kHooksFile)));
  }
  if (!document->contains("version")) (*document)["version"] = 1;
  if (!document->contains("hooks")) (*document)["hooks"] = nlohmann::json::object();
  nlohmann::json& events = (*document)["hooks"];
  if (!events.is_object()) return install_failure(InstallError::serialize("hooks must be an object"));
  for (const auto& [event, entry] : hook_templates::cursor::client_entries(context.project_id)) {
    if (events.contains(event) && !events[event].is_array()) {
      return install_failure(InstallError::serialize(fmt::format("hooks.{} must be an array", event)));
    }
  }
  strip_client_entries(events);
  for (auto& [event, entry] : hook_templates::cursor::client_entries(context.project_id)) {
    if (!events.contains(event)) events[event] = nlohmann::json::array();
    events[event].push_back(std::move(entry));
  }
  auto text = core::json_file::pretty_text(*document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  auto written = originals::write(context.project_id, root, kHooksFile, *text, originals::Kind::Json,
                                  core::project_file::Privacy::Shared);
  if (!written) return install_failure(written.error());
  return {};
}

// The rules file of earlier versions loses its managed block, and goes when nothing of the
// user's is left in it; its path when it changed. It is no longer what Cursor applies, so a
// failure here is only a warning.
std::optional<std::filesystem::path> retire_old_rules(const core::project_file::Root& root,
                                                      std::vector<std::string>& warnings) {
  auto old = read_for_uninstall(root, kOldRulesFile, warnings);
  if (!old || !core::marker_block::has_block(old->text)) return std::nullopt;
  const std::string users = core::marker_block::strip_blocks(old->text);
  if (core::lines::trim(users).empty()) {
    if (auto removed = core::project_file::remove(old->target); !removed) {
      warnings.push_back(fmt::format("could not remove {}: {}", old->target.path.string(), removed.error().detail));
      return std::nullopt;
    }
  } else if (auto written = core::project_file::write(old->target, users, core::project_file::Privacy::Shared); !written) {
    warnings.push_back(fmt::format("could not rewrite {}: {}", old->target.path.string(), written.error().detail));
    return std::nullopt;
  }
  return old->target.path;
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::Cursor, {}, false, {}};
  constexpr std::string_view kWritten[] = {kMcpFile, kRulesFile, kHooksFile};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());
  // Every JSON file the install merges into is checked before anything is written.
  if (auto mergeable = check_mergeable(*root, kMcpFile, Malformed::SetAside, mcp_json::entry_problem); !mergeable) {
    return install_failure(mergeable.error());
  }
  if (auto mergeable = check_mergeable(*root, kHooksFile, Malformed::SetAside, hooks_problem); !mergeable) {
    return install_failure(mergeable.error());
  }
  auto written_entry = mcp_json::install_untracked_entry(*root, kMcpFile, context.project_id, server_entry(context),
                                                         report.warnings, report.gitignore_updated);
  if (!written_entry) return install_failure(written_entry.error());
  if (*written_entry) report.files_written.push_back(root->path() / kMcpFile);
  if (auto written = install_rules(*root, context); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kRulesFile);
  if (auto retired = retire_old_rules(*root, report.warnings)) report.files_written.push_back(*retired);
  if (auto written = install_hooks(*root, context, report.warnings); !written) return install_failure(written.error());
  report.files_written.push_back(root->path() / kHooksFile);

  // The `.gitignore` is one of the files the install wrote, when it changed it.
  if (report.gitignore_updated) report.files_written.push_back(root->path() / ".gitignore");
  return report;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  UninstallReport report{AgentId::Cursor, {}, false, {}};

  if (auto read = read_json_for_uninstall(*root, kMcpFile, report.warnings); read && mcp_json::remove_entry(read->document)) {
    auto written = finish_document(context.project_id, *root, kMcpFile, read->document);
    if (!written) return install_failure(written.error());
    report.files_modified.push_back(read->target.path);
  }

  // The block and the frontmatter are the application's; the file stays with what the user wrote,
  // and goes when nothing of theirs is left.
  if (auto rules = read_for_uninstall(*root, kRulesFile, report.warnings); rules && core::marker_block::has_block(rules->text)) {
    const std::string users = core::marker_block::strip_blocks(without_frontmatter(rules->text));
    auto written = originals::finish(context.project_id, *root, kRulesFile, users, originals::Kind::Text,
                                     core::project_file::Privacy::Shared);
    if (!written) return install_failure(written.error());
    if (*written) report.files_modified.push_back(rules->target.path);
  }
  if (auto retired = retire_old_rules(*root, report.warnings)) report.files_modified.push_back(*retired);

  // The hook client's entries; the native hook records' own entries stay.
  if (auto hooks = read_json_for_uninstall(*root, kHooksFile, report.warnings);
      hooks && hooks->document.is_object() && hooks->document.contains("hooks") &&
      hooks->document["hooks"].is_object() && strip_client_entries(hooks->document["hooks"])) {
    auto written = finish_document(context.project_id, *root, kHooksFile, hooks->document, [](nlohmann::json& original) {
      if (original.is_object() && original.contains("hooks") && original["hooks"].is_object()) {
        strip_client_entries(original["hooks"]);
      }
    });
    if (!written) return install_failure(written.error());
    report.files_modified.push_back(hooks->target.path);
  }

  auto removed = gitignore::remove_marked_line(*root, kMcpFile, context.project_id);
  if (!removed && !can_go_on_past(removed.error())) return install_failure(removed.error());
  if (!removed) {
    report.warnings.push_back(fmt::format(".gitignore cleanup failed: {}", removed.error().display()));
  } else {
    report.gitignore_cleaned = *removed;
  }
  if (auto swept = originals::sweep_folders(context.project_id, *root); !swept) return install_failure(swept.error());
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
