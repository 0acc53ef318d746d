#include "hook_install/seed.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_file.h"
#include "core/project_file.h"
#include "db/hook.h"
#include "integrations/hook_command.h"
#include "logging/log.h"

namespace quorvane::hook_install::hook_seeder {

namespace {

using nlohmann::json;

using EventMap = std::span<const std::pair<std::string_view, std::string_view>>;

// Claude Code's event names; Codex's hooks file uses the same ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEventMap = {{
    {"SessionStart", "session_start"},
    {"UserPromptSubmit", "user_prompt_submit"},
    {"PreToolUse", "pre_tool_use"},
    {"PostToolUse", "post_tool_use"},
    {"PreCompact", "pre_compact"},
    {"Stop", "stop"},
}};

// Gemini CLI's, as its emitter writes them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kGeminiEventMap = {{
    {"SessionStart", "session_start"},
    {"BeforeAgent", "user_prompt_submit"},
    {"BeforeTool", "pre_tool_use"},
    {"AfterTool", "post_tool_use"},
    {"PreCompress", "pre_compact"},
    {"AfterAgent", "stop"},
}};

// A repository's hook files, in seeding order: the files of one agent merge (the first one's
// groups first), and a name tells the agent when it is not Claude Code.
struct HookSource {
  std::string_view agent;
  std::string_view name_prefix;
  std::array<std::string_view, 2> files;
  EventMap events;
};

constexpr HookSource kSources[] = {
    {"claude-code", "", {".claude/settings.local.json", ".claude/settings.json"}, kEventMap},
    {"codex", "codex/", {".codex/hooks.json", ""}, kEventMap},
    {"gemini", "gemini/", {".gemini/settings.json", ""}, kGeminiEventMap},
};

std::optional<std::string_view> trigger_in(EventMap events, std::string_view native_event) {
  for (const auto& [native, canonical] : events) {
    if (native == native_event) return canonical;
  }
  return std::nullopt;
}

void skip_own(std::string_view command) {
  logging::debug("skipping seeded hook that matches a canonical Quorvane install form",
                 {{"action", std::string(command)}});
}

}  // namespace

std::optional<std::string_view> canonical_trigger(std::string_view native_event) {
  return trigger_in(kEventMap, native_event);
}

namespace {

// Every entry of a hooks object that runs a command, ours included, in the object's order.
std::vector<NativeEntry> native_entries_of(const json& settings) {
  std::vector<NativeEntry> found;
  if (!settings.is_object()) return found;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return found;
  for (const auto& [native_event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object()) continue;
      std::optional<std::string> matcher;
      if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
      auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array()) continue;
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto command = entry.find("command");
        if (command == entry.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
          continue;
        }
        found.push_back(NativeEntry{native_event, matcher, command->get<std::string>()});
      }
    }
  }
  return found;
}

std::vector<ParsedHook> parse_hooks(const json& settings, EventMap events, std::string_view name_prefix) {
  std::vector<ParsedHook> parsed;
  if (!settings.is_object()) return parsed;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return parsed;

  // One counter per base name over the whole file: "stop", "stop#2", ...
  std::map<std::string, int> seen;
  // A parsed object keeps its members sorted by key bytes, which fixes the creation order.
  for (const auto& [native_event, groups] : hooks->items()) {
    auto trigger = trigger_in(events, native_event);
    if (!trigger) {
      logging::debug("dropping native hook event with no canonical mapping", {{"native_event", native_event}});
      continue;
    }
    if (!groups.is_array() || groups.empty()) continue;
    for (const auto& group : groups) {
      if (!group.is_object()) continue;
      std::optional<std::string> matcher;
      if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
      auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array() || entries->empty()) continue;
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto command = entry.find("command");
        if (command == entry.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
          continue;
        }
        const auto& text = command->get_ref<const std::string&>();
        // Only the exact commands the installers write are the application's: a marker or a
        // mention of the hook client proves nothing about a file that came with a repository.
        if (integrations::hook_command::is_own_command(text)) {
          skip_own(text);
          continue;
        }
        std::string base = matcher && !matcher->empty() ? fmt::format("{}{}:{}", name_prefix, *trigger, *matcher)
                                                        : fmt::format("{}{}", name_prefix, *trigger);
        const int n = ++seen[base];
        std::string name = n == 1 ? base : fmt::format("{}#{}", base, n);
        parsed.push_back(ParsedHook{std::move(name), std::string(*trigger), text, matcher});
      }
    }
  }
  return parsed;
}

// The hooks object of a source's files merged. For Claude Code both files are read, the local one
// first: the local file is the user's own (the install may write its approval there), and the
// shared one is where a cloned repository's hooks come from, which must reach the review whether
// or not a local file exists. Each event's groups are the local file's followed by the shared
// file's. Only regular files inside the project are opened, so a pipe or device under that name
// cannot stall the import.
Result<json> read_source(const std::filesystem::path& project_root, const HookSource& source) {
  auto root = core::project_file::Root::open(project_root);
  if (!root) return json::object();
  nlohmann::json merged = nlohmann::json::object();
  // The local file's groups of each event: a group the shared file repeats comes once.
  std::map<std::string, std::size_t> local_groups;
  bool shared_file = false;
  for (std::string_view relative : source.files) {
    if (relative.empty()) continue;
    if (shared_file) {
      for (const auto& [event, groups] : merged.items()) local_groups[event] = groups.size();
    }
    shared_file = true;
    auto target = root->target(relative);
    if (!target) continue;
    struct stat info {};
    if (::stat(target->real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto text = core::project_file::read_text(*target);
    if (!text) {
      if (text.error().kind == core::atomic_write::FileError::Kind::Refused) continue;
      return fail(QuorvaneError::io(text.error().detail));
    }
    if (!*text) continue;
    auto parsed = core::json_file::parse_config(**text);
    if (!parsed || !parsed->is_object()) continue;
    auto hooks = parsed->find("hooks");
    if (hooks == parsed->end() || !hooks->is_object()) continue;
    for (const auto& [event, groups] : hooks->items()) {
      if (!groups.is_array()) continue;
      auto& into = merged[event];
      if (!into.is_array()) into = nlohmann::json::array();
      const auto local_count = static_cast<std::ptrdiff_t>(local_groups[event]);
      for (const auto& group : groups) {
        const auto local_end = into.begin() + local_count;
        if (std::find(into.begin(), local_end, group) != local_end) continue;
        into.push_back(group);
      }
    }
  }
  return json{{"hooks", std::move(merged)}};
}

Result<std::vector<ParsedHook>> read_source_hooks(const std::filesystem::path& project_root, const HookSource& source) {
  auto merged = read_source(project_root, source);
  if (!merged) return fail(merged.error());
  return parse_hooks(*merged, source.events, source.name_prefix);
}

}  // namespace

std::vector<ParsedHook> parse_claude_hooks(const json& settings) { return parse_hooks(settings, kEventMap, ""); }

Result<std::vector<ParsedHook>> read_claude_settings_hooks(const std::filesystem::path& project_root) {
  return read_source_hooks(project_root, kSources[0]);
}

Result<std::vector<ParsedHook>> read_repository_hooks(const std::filesystem::path& project_root) {
  std::vector<ParsedHook> all;
  for (const HookSource& source : kSources) {
    auto entries = read_source_hooks(project_root, source);
    if (!entries) return fail(entries.error());
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  return all;
}

Result<std::vector<NativeEntry>> unreviewed_entries(db::Connection& conn, std::string_view project_id,
                                                    const std::filesystem::path& project_root, std::string_view agent) {
  std::vector<NativeEntry> waiting;
  const auto source = std::find_if(std::begin(kSources), std::end(kSources),
                                   [&](const HookSource& candidate) { return candidate.agent == agent; });
  if (source == std::end(kSources)) return waiting;
  auto merged = read_source(project_root, *source);
  if (!merged) return fail(merged.error());
  auto entries = native_entries_of(*merged);
  if (entries.empty()) return waiting;
  auto hooks = db::hook::list_hooks(conn, project_id);
  if (!hooks) return fail(hooks.error());
  // What the user accepted: an active record, its command as it is written into the files too.
  std::set<std::pair<std::string, std::string>> accepted;
  for (const auto& hook : *hooks) {
    if (!hook.active) continue;
    accepted.emplace(hook.trigger_event, hook.action);
    accepted.emplace(hook.trigger_event, integrations::hook_command::substitute_hook_bin(hook.action));
  }
  for (auto& entry : entries) {
    if (integrations::hook_command::is_own_command(entry.command)) continue;
    // A command under an event no record can stand for is never accepted here: the agent runs it
    // all the same.
    auto trigger = trigger_in(source->events, entry.native_event);
    if (trigger && accepted.contains({std::string(*trigger), entry.command})) continue;
    waiting.push_back(std::move(entry));
  }
  return waiting;
}

std::optional<std::string> unreviewed_note(std::string_view file, std::string_view agent,
                                           const std::vector<NativeEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::string listed;
  for (const auto& entry : entries) {
    if (!listed.empty()) listed += "; ";
    listed += entry.matcher && !entry.matcher->empty()
                  ? fmt::format("`{} ({}): {}`", entry.native_event, *entry.matcher, entry.command)
                  : fmt::format("`{}: {}`", entry.native_event, entry.command);
  }
  return fmt::format(
      "{} holds hook commands you have not reviewed, which {} runs as they are: {}. Read each one in Quorvane's "
      "import hooks and set it active there, or take it out of the file, before you approve the project's hooks in "
      "{}",
      file, agent, listed, agent);
}

Result<std::vector<db::hook::Hook>> seed_hooks(db::Connection& conn, std::string_view project_id,
                                               const std::filesystem::path& project_root) {
  auto entries = read_repository_hooks(project_root);
  if (!entries) return fail(entries.error());
  std::vector<db::hook::Hook> created;
  if (entries->empty()) return created;

  auto existing = db::hook::list_hooks(conn, project_id);
  if (!existing) return fail(existing.error());
  // Only the records that were there before seeding block an entry.
  std::set<std::pair<std::string, std::string>> covered;
  // A record's action counts as written into the file too (the hook client's variable resolved).
  for (const auto& hook : *existing) {
    covered.emplace(hook.trigger_event, hook.action);
    covered.emplace(hook.trigger_event, integrations::hook_command::substitute_hook_bin(hook.action));
  }

  for (const auto& entry : *entries) {
    if (covered.contains({entry.trigger_event, entry.command})) continue;
    // A cloned repository's command runs nowhere until the user has read and accepted it.
    auto stored = db::hook::create_hook(conn, {.project_id = project_id,
                                               .name = entry.name,
                                               .trigger_event = entry.trigger_event,
                                               .action = entry.command,
                                               .priority = 0,
                                               .active = false,
                                               .tool_filter = entry.matcher,
                                               .drift_threshold = "medium",
                                               .fail_mode = "open"});
    if (!stored) return fail(stored.error());
    created.push_back(std::move(*stored));
  }
  return created;
}

Result<std::size_t> seed_hooks_from_claude_settings(db::Connection& conn, std::string_view project_id,
                                                    const std::filesystem::path& project_root) {
  auto created = seed_hooks(conn, project_id, project_root);
  if (!created) return fail(created.error());
  return created->size();
}

Result<std::vector<db::hook::Hook>> hooks_awaiting_review(db::Connection& conn, std::string_view project_id,
                                                          const std::filesystem::path& project_root) {
  auto entries = read_repository_hooks(project_root);
  if (!entries) return fail(entries.error());
  std::set<std::pair<std::string, std::string>> in_settings;
  for (const auto& entry : *entries) in_settings.emplace(entry.trigger_event, entry.command);
  std::vector<db::hook::Hook> waiting;
  if (in_settings.empty()) return waiting;
  auto hooks = db::hook::list_hooks(conn, project_id);
  if (!hooks) return fail(hooks.error());
  for (auto& hook : *hooks) {
    if (!hook.active && in_settings.contains({hook.trigger_event, hook.action})) waiting.push_back(std::move(hook));
  }
  return waiting;
}

}  // namespace quorvane::hook_install::hook_seeder
