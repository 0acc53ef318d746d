#include "integrations/codex.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json_file.h"
#include "core/lines.h"
#include "core/toml_block.h"
#include "integrations/git_tracked.h"
#include "integrations/gitignore.h"
#include "integrations/hook_templates.h"
#include "integrations/mcp_json.h"
#include "integrations/originals.h"

namespace quorvane::integrations::codex {

namespace {

constexpr std::string_view kFirstTrustNote =
    "Start `codex` once in the project folder and trust the folder, then approve Quorvane's hooks (the commands that "
    "run `quorvane-hook`) and only the other hooks you have read: until then Codex runs none of the installed hooks. "
    "`codex exec --trust` trusts the folder only, not its hooks";

namespace ht = hook_templates;

constexpr std::string_view kConfigFile = ".codex/config.toml";
constexpr std::string_view kHooksFile = ".codex/hooks.json";
constexpr std::string_view kIgnoredOnInstall[] = {".quorvane/hooks/"};
// The hooks file's line is one an earlier version added; a line that was there before the
// install stays (gitignore::remove_marked_line).
constexpr std::string_view kIgnoreEntries[] = {".codex/config.toml", ".codex/hooks.json", ".quorvane/hooks/"};

// Codex's hooks feature under the key its documentation names now ("Use `hooks` as the
// canonical feature key. `codex_hooks` still works as a deprecated alias.").
constexpr std::string_view kHooksFlagLine = "hooks = true";

std::string ensure_hooks_feature(std::string_view text) {
  return core::toml_block::ensure_flag(text, "features", "hooks", {&core::toml_block::kManaged, 1});
}

// The table header a line opens ("features" for "[features]"), or none.
std::optional<std::string_view> codex_header(std::string_view line) {
  line = core::lines::trim(line);
  if (!line.starts_with('[') || line.starts_with("[[") || !line.ends_with(']')) return std::nullopt;
  return core::lines::trim(line.substr(1, line.size() - 2));
}

// The value a line gives `hooks` (up to a comment, trimmed), or none when it sets another key.
std::optional<std::string_view> hooks_value(std::string_view line) {
  std::string_view rest = core::lines::trim(line);
  if (!rest.starts_with("hooks")) return std::nullopt;
  rest = core::lines::trim_start(rest.substr(5));
  if (!rest.starts_with('=')) return std::nullopt;
  rest.remove_prefix(1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return core::lines::trim(rest);
}

// The line of the user's `[features]` table that sets `hooks`, or none.
std::optional<std::string_view> features_hooks_line(std::string_view text) {
  std::optional<std::string_view> section;
  for (std::string_view line : core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun)) {
    if (auto header = codex_header(line)) {
      section = *header;
    } else if (section == std::string_view("features") && hooks_value(line)) {
      return line;
    }
  }
  return std::nullopt;
}

AgentId id() { return AgentId::Codex; }

std::vector<TargetPath> target_paths(const std::filesystem::path& root) {
  return {{root / kConfigFile, TargetKind::McpConfig}, {root / kHooksFile, TargetKind::HookConfig}};
}

// A start line without its own end line: stripping would take the user's lines up to a later
// block's end with it.
std::optional<InstallError> unpaired_block(const core::project_file::Target& target, std::string_view text) {
  auto line = core::toml_block::unpaired_start(text);
  if (!line) return std::nullopt;
  return InstallError::refused(
      target.path, fmt::format("line {} opens a managed block ('{}') that is not closed by its '{}' line; refusing to "
                               "strip \u2014 fix the file manually",
                               *line + 1, core::toml_block::kManaged.start_prefix, core::toml_block::kManaged.end_line));
}

// The config text to build on: as read, or empty after a malformed file was set aside. Line
// ends become "\n" here, so the first install already writes what every later one will.
InstallResult<std::string> read_config(const core::project_file::Root& root, std::string_view project_id,
                                       const core::project_file::Target& target, std::vector<std::string>& warnings) {
  auto read = core::project_file::read_text(target);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  std::string text = read->value_or("");
  if (core::lines::trim(text).empty()) return text;
  if (!core::toml_block::parse_error(text)) {
    if (auto unpaired = unpaired_block(target, text)) return install_failure(*unpaired);
    return core::lines::join_lines(core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun), true);
  }
  // The record keeps the user's bytes, so the uninstall gives them back in place.
  if (auto remembered = originals::remember(project_id, root, kConfigFile); !remembered) {
    return install_failure(remembered.error());
  }
  auto backup = core::json_file::set_aside(target.real, "toml", std::chrono::system_clock::now());
  if (!backup) return install_failure(InstallError::io(target.path, backup.error().detail, backup.error().error_number));
  warnings.push_back(fmt::format("{} was malformed; backed up to {}", target.path.string(), backup->string()));
  return std::string();
}

// The config text with the user's part kept, the hooks feature on and the managed block last.
std::string combined_config(std::string_view user_text, const InstallContext& context) {
  return core::toml_block::append_block(ensure_hooks_feature(strip_quorvane_block(user_text)), render_block(context));
}

InstallError no_room_for_block(const core::project_file::Target& target, std::string_view why) {
  return unmergeable(target, fmt::format("the server entry [mcp_servers.quorvane] cannot be added to it ({}); remove "
                                         "your own [mcp_servers.quorvane] table if there is one",
                                         why));
}

// What the install will do to config.toml, checked before anything is written: a file that does
// not parse will be set aside (the rule for malformed configuration); one whose markers do not pair
// up, or that cannot take the block, ends the install.
InstallResult<void> check_config(const core::project_file::Root& root, const InstallContext& context) {
  auto target = target_in(root, kConfigFile);
  if (!target) return install_failure(target.error());
  auto read = core::project_file::read_text(*target);
  if (!read) {
    if (read.error().detail.find("UTF-8") != std::string::npos) {
      return install_failure(unmergeable(*target, "it is not UTF-8 text"));
    }
    return install_failure(InstallError::from_file(read.error()));
  }
  const std::string text = read->value_or("");
  if (core::lines::trim(text).empty() || core::toml_block::parse_error(text)) return {};
  if (auto unpaired = unpaired_block(*target, text)) return install_failure(*unpaired);
  const std::string normalised = core::lines::join_lines(core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun), true);
  if (auto invalid = core::toml_block::parse_error(combined_config(normalised, context))) {
    return install_failure(no_room_for_block(*target, *invalid));
  }
  return {};
}

InstallResult<void> install_config(const core::project_file::Root& root, const InstallContext& context,
                                   std::vector<std::string>& warnings) {
  auto target = target_in(root, kConfigFile);
  if (!target) return install_failure(target.error());
  auto text = read_config(root, context.project_id, *target, warnings);
  if (!text) return install_failure(text.error());
  const std::string stripped = strip_quorvane_block(*text);
  const std::string user_part = ensure_hooks_feature(stripped);
  // The hooks need Codex's hooks feature; a user who had turned it off is told it is on now.
  if (auto flag = features_hooks_line(stripped); flag && hooks_value(*flag) != std::string_view("true") &&
                                                  user_part != stripped) {
    warnings.push_back(fmt::format(
        "Codex's hooks were turned off in {} (`{}` under [features]); the install turned them on (`{}`), since "
        "Quorvane's hooks need them. Uninstalling puts your setting back",
        kConfigFile, core::lines::trim(*flag), kHooksFlagLine));
  }
  const std::string combined = core::toml_block::append_block(user_part, render_block(context));
  if (auto invalid = core::toml_block::parse_error(combined)) return install_failure(no_room_for_block(*target, *invalid));
  auto written = originals::write(context.project_id, root, kConfigFile, combined, originals::Kind::Text,
                                  core::project_file::Privacy::Secret);
  if (!written) return install_failure(written.error());
  return {};
}

// The uninstall's half of ensure_hooks_feature, by the file's first state as recorded: a flag the
// user had set to true stays; one they had set otherwise (`hooks = false`: their opt-out) gets
// their own line back; without one, the flag line the install added goes (and the `[features]`
// header it added, when nothing else is under it).
std::string drop_added_feature(std::string_view text, std::string_view project_id, const core::project_file::Root& root) {
  auto recorded = originals::recorded(project_id, root, kConfigFile);
  if (!recorded) return std::string(text);
  // A first state that did not parse was set aside and the install built on an empty file: no
  // flag or table of it is the user's in what the install wrote.
  std::string original = recorded->value_or("");
  if (core::toml_block::parse_error(original)) original.clear();
  bool had_table = false;
  for (std::string_view line : core::lines::split_lines(original, core::lines::LineEnd::AnyCrRun)) {
    if (auto header = codex_header(line)) had_table = had_table || *header == "features";
  }
  const std::optional<std::string_view> users_flag = features_hooks_line(original);
  if (users_flag && hooks_value(*users_flag) == std::string_view("true")) return std::string(text);
  auto all = core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun);
  std::vector<std::string_view> kept;
  std::optional<std::size_t> header_at;
  std::optional<std::string_view> section;
  for (std::string_view line : all) {
    if (auto header = codex_header(line)) {
      section = *header;
      if (*header == "features") header_at = kept.size();
    } else if (section == std::string_view("features") && core::lines::trim(line) == kHooksFlagLine) {
      if (users_flag) kept.push_back(*users_flag);
      continue;
    }
    kept.push_back(line);
  }
  if (users_flag) return core::lines::join_lines(kept, true);
  if (header_at && !had_table) {
    // The header goes when nothing but blank lines stands under it.
    std::size_t end = *header_at + 1;
    while (end < kept.size() && !codex_header(kept[end]) && core::lines::trim(kept[end]).empty()) ++end;
    if (end == kept.size() || codex_header(kept[end])) {
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*header_at), kept.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return core::lines::join_lines(kept, true);
}

InstallResult<bool> install_hooks_file(const core::project_file::Root& root, const InstallContext& context,
                                       std::vector<std::string>& warnings) {
  // Codex reads this file with unknown members refused: an installation marker written here by
  // an earlier version goes, and the managed entries are known by their commands.
  return ht::claude::install_hooks_file(root, context, ht::claude::kCodex, kHooksFile, warnings,
                                        [](nlohmann::json& document) {
                                          document.erase(std::string(mcp_json::kMarkerKey));
                                        });
}

bool strip_hooks_document(nlohmann::json& document);

// The hooks file holds the installer's entries (an earlier install's).
bool holds_managed_hooks(const core::project_file::Root& root) {
  auto document = mcp_json::read_if_usable(root.real(), kHooksFile);
  return document && strip_hooks_document(*document);
}

// Codex keeps the user's approval of a project hook under the hooks file's path, the hook's
// event, its place among that event's entries and its own content (measured with Codex 0.177.3:
// a hook changed in place reads "modified" and does not run, one that moved to another place is
// a new hook, while the rest of the file may change freely). One hook as Codex keys it.
struct HookPlace {
  std::string key;  // event, entry and handler index
  std::string content;
  bool ours = false;
};

std::vector<HookPlace> hook_places(const std::optional<nlohmann::json>& document) {
  std::vector<HookPlace> out;
  if (!document || !document->is_object()) return out;
  auto hooks = document->find("hooks");
  if (hooks == document->end() || !hooks->is_object()) return out;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (std::size_t group = 0; group < entries.size(); ++group) {
      const nlohmann::json& entry = entries[group];
      if (!entry.is_object()) continue;
      auto handlers = entry.find("hooks");
      if (handlers == entry.end() || !handlers->is_array()) continue;
      const nlohmann::json matcher = entry.value("matcher", nlohmann::json());
      for (std::size_t handler = 0; handler < handlers->size(); ++handler) {
        out.push_back({fmt::format("{}:{}:{}", event, group, handler),
                       nlohmann::json::array({matcher, (*handlers)[handler]}).dump(), ht::claude::entry_is_quorvane(entry)});
      }
    }
  }
  return out;
}

// The events of the application's hooks that an install moved or changed (each once, in the
// file's order), which Codex runs only once they are approved again.
std::vector<std::string> hooks_to_trust_again(const std::vector<HookPlace>& before, const std::vector<HookPlace>& after) {
  std::vector<std::string> events;
  for (const HookPlace& hook : after) {
    if (!hook.ours) continue;
    const bool kept = std::any_of(before.begin(), before.end(), [&](const HookPlace& earlier) {
      return earlier.key == hook.key && earlier.content == hook.content;
    });
    const std::string event = hook.key.substr(0, hook.key.find(':'));
    if (!kept && std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
  }
  return events;
}

// Whether a hook that was not the application's lost its key or content in the install.
bool others_moved(const std::vector<HookPlace>& before, const std::vector<HookPlace>& after) {
  return std::any_of(before.begin(), before.end(), [&](const HookPlace& earlier) {
    if (earlier.ours) return false;
    return std::none_of(after.begin(), after.end(), [&](const HookPlace& hook) {
      return hook.key == earlier.key && hook.content == earlier.content;
    });
  });
}

InstallResult<InstallReport> install(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  InstallReport report{AgentId::Codex, {}, false, {}};
  constexpr std::string_view kWritten[] = {kConfigFile, kHooksFile, ".quorvane/hooks/codex-session-start.json",
                                        ".quorvane/hooks/codex-user-prompt-submit.json"};
  if (auto usable = check_targets(*root, kWritten); !usable) return install_failure(usable.error());

  // Every file the install merges into is checked before anything is written.
  if (!git_tracked::token_file_warning(root->path(), kConfigFile)) {
    if (auto mergeable = check_config(*root, context); !mergeable) return install_failure(mergeable.error());
  }
  if (auto mergeable = check_mergeable(*root, kHooksFile, Malformed::SetAside,
                                       [&](const nlohmann::json& document) {
                                         return ht::claude::hooks_file_problem(document, context, ht::claude::kCodex);
                                       });
      !mergeable) {
    return install_failure(mergeable.error());
  }
  // What Codex's approvals are keyed by, before the install: a reinstall says which of the
  // application's hooks it moved or changed, since only those lose their approval.
  const bool reinstall = holds_managed_hooks(*root);
  const std::vector<HookPlace> places_before = hook_places(mcp_json::read_if_usable(root->real(), kHooksFile));
  // The token never goes into a file git would commit: the file stays as it is and the report
  // says what the user can do.
  auto allowed = gitignore::keep_token_file_out_of_git(*root, kConfigFile, context.project_id, report.warnings,
                                                       report.gitignore_updated);
  if (!allowed) return install_failure(allowed.error());
  if (*allowed) {
    if (auto written = install_config(*root, context, report.warnings); !written) return install_failure(written.error());
    report.files_written.push_back(root->path() / kConfigFile);
  }
  auto hooks_written = install_hooks_file(*root, context, report.warnings);
  if (!hooks_written) return install_failure(hooks_written.error());
  report.files_written.push_back(root->path() / kHooksFile);

  if (auto written = ht::file_writer::write_context_envelopes(*root, context, ht::claude::kCodex.prefix, report.files_written);
      !written) {
    return install_failure(written.error());
  }

  // Only the file holding the token and the application's own envelopes are kept out of git:
  // the hooks file holds none and is the team's.
  for (std::string_view entry : kIgnoredOnInstall) {
    auto added = gitignore::add_line_with_marker(*root, entry, context.project_id);
    if (!added && !can_go_on_past(added.error())) return install_failure(added.error());
    if (!added) {
      report.warnings.push_back(fmt::format(".gitignore update for {} failed: {}", entry, added.error().display()));
    } else if (*added) {
      report.gitignore_updated = true;
    }
  }
  // The `.gitignore` is one of the files the install wrote, when it changed it.
  if (report.gitignore_updated) report.files_written.push_back(root->path() / ".gitignore");
  // Codex keeps its trust of a project's hooks to itself: no file of the project can give it,
  // and `codex exec` has no way to give it either. Approving every hook at once would approve
  // whatever the repository brought too.
  if (!reinstall) {
    report.notes.push_back(std::string(kFirstTrustNote));
  } else if (*hooks_written) {
    const auto places_after = hook_places(mcp_json::read_if_usable(root->real(), kHooksFile));
    const auto again = hooks_to_trust_again(places_before, places_after);
    if (!again.empty()) {
      report.notes.push_back(fmt::format(
          "The install moved or changed Quorvane's {} {} in .codex/hooks.json. Codex keeps its approval of a hook "
          "under the file's path, the hook's place in it and its command, so it runs {} only once approved again: "
          "start `codex` in the project folder and approve Quorvane's hooks (the commands that run `quorvane-hook`); "
          "its other hooks keep their approval{}",
          fmt::join(again, ", "), again.size() == 1 ? "hook" : "hooks", again.size() == 1 ? "it" : "them",
          others_moved(places_before, places_after)
              ? ", except the project's own hooks that moved with them, which Codex asks about again"
              : ""));
    } else {
      report.notes.push_back(
          "The install changed .codex/hooks.json but left Quorvane's hooks in their places and as they were: Codex "
          "keeps its approval of a hook under the file's path, the hook's place in it and its command, so the hooks "
          "approved before go on running");
    }
  }
  // Nothing of the user's own Codex configuration is needed: in a trusted project Codex calls the
  // project's MCP server as its `.codex/config.toml` names it. (A `[mcp_servers.quorvane]` table in
  // ~/.codex/config.toml without a transport of its own stops every Codex run.)
  return report;
}

// The hooks file without the application's entries (and the marker an earlier version wrote);
// true when it changed.
bool strip_hooks_document(nlohmann::json& document) {
  if (!document.is_object()) return false;
  bool changed = document.erase(std::string(mcp_json::kMarkerKey)) > 0;
  if (auto hooks = document.find("hooks"); hooks != document.end() && hooks->is_object()) {
    changed = ht::claude::remove_from(*hooks) || changed;
  }
  return changed;
}

InstallResult<UninstallReport> uninstall(const InstallContext& context) {
  auto root = open_root(context);
  if (!root) return install_failure(root.error());
  UninstallReport report{AgentId::Codex, {}, false, {}};

  if (auto config = read_for_uninstall(*root, kConfigFile, report.warnings)) {
    if (auto unpaired = unpaired_block(config->target, config->text)) {
      report.warnings.push_back(fmt::format("{}; left untouched", unpaired->display()));
    } else if (core::toml_block::find_block(config->text)) {
      // Only a file that holds the installer's block is touched: with nothing installed it stays
      // byte for byte.
      std::string stripped = drop_added_feature(strip_quorvane_block(config->text), context.project_id, *root);
      // A file the install set aside as malformed (lone CR line ends, say) comes back as the
      // user had it, when nothing but the application's lines was written since.
      if (auto recorded = originals::recorded(context.project_id, *root, kConfigFile);
          recorded && *recorded && core::toml_block::parse_error(**recorded) && core::lines::trim(stripped).empty()) {
        stripped = **recorded;
      }
      auto written = originals::finish(context.project_id, *root, kConfigFile, stripped, originals::Kind::Text,
                                       core::project_file::Privacy::Shared);
      if (!written) return install_failure(written.error());
      report.files_modified.push_back(config->target.path);
    }
  }

  if (auto read = read_json_for_uninstall(*root, kHooksFile, report.warnings); read && read->document.is_object()) {
    nlohmann::json& document = read->document;
    if (strip_hooks_document(document)) {
      auto written = finish_document(context.project_id, *root, kHooksFile, document,
                                     [](nlohmann::json& original) { strip_hooks_document(original); });
      if (!written) return install_failure(written.error());
      report.files_modified.push_back(read->target.path);
    }
  }

  if (auto removed = ht::file_writer::remove_context_envelopes(*root, ht::claude::kCodex.prefix, report, context.project_id);
      !removed) {
    return install_failure(removed.error());
  }

  if (auto cleaned = gitignore::remove_marked_lines(*root, kIgnoreEntries, report, context.project_id); !cleaned) {
    return install_failure(cleaned.error());
  }
  if (auto swept = originals::sweep_folders(context.project_id, *root); !swept) return install_failure(swept.error());
  return report;
}

AgentDetection detect(const std::filesystem::path& root) { return detect_by_paths(root, ".codex"); }

const AgentInstaller kInstaller{id, target_paths, install, uninstall, detect};

}  // namespace

const AgentInstaller& installer() { return kInstaller; }

std::string strip_quorvane_block(std::string_view text) { return core::toml_block::strip_blocks(text); }

std::string moved_folder_note(const std::filesystem::path& folder) {
  return fmt::format(
      "Codex keeps its trust of a project folder and its approval of each hook under their paths, so in {} it reads "
      "none of the project's .codex files and runs none of Quorvane's hooks, and tells nobody so, until you start "
      "`codex` there, trust the folder and approve Quorvane's hooks (the commands that run `quorvane-hook`) again. "
      "`codex exec --trust` trusts the folder only, not its hooks",
      folder.string());
}

std::string render_block(const InstallContext& context) {
  return fmt::format(
      "{} v={} project={}\n[mcp_servers.quorvane]\nurl = {}\nhttp_headers = {{ Authorization = {}, {} = {} }}\n{}",
      core::toml_block::kManaged.start_prefix, 1, context.project_id,
      core::toml_block::encode_string(fmt::format("http://127.0.0.1:{}/mcp", context.mcp_port)),
      core::toml_block::encode_string(fmt::format("Bearer {}", context.mcp_token)), mcp_json::kAgentHeader,
      core::toml_block::encode_string(agent_text_id(AgentId::Codex)), core::toml_block::kManaged.end_line);
}

}  // namespace quorvane::integrations::codex
