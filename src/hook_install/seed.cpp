#include "hook_install/seed.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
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

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEventMap = {{
    {"SessionStart", "session_start"},
    {"UserPromptSubmit", "user_prompt_submit"},
    {"PreToolUse", "pre_tool_use"},
    {"PostToolUse", "post_tool_use"},
    {"PreCompact", "pre_compact"},
    {"Stop", "stop"},
}};

void skip_own(std::string_view command) {
  logging::debug("skipping seeded hook that matches a canonical Quorvane install form",
                 {{"action", std::string(command)}});
}

}  // namespace

std::optional<std::string_view> canonical_trigger(std::string_view native_event) {
  for (const auto& [native, canonical] : kEventMap) {
    if (native == native_event) return canonical;
  }
  return std::nullopt;
}

std::vector<ParsedHook> parse_claude_hooks(const json& settings) {
  std::vector<ParsedHook> parsed;
  if (!settings.is_object()) return parsed;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return parsed;

  // One counter per base name over the whole file: "stop", "stop#2", ...
  std::map<std::string, int> seen;
  // A parsed object keeps its members sorted by key bytes, which fixes the creation order.
  for (const auto& [native_event, groups] : hooks->items()) {
    auto trigger = canonical_trigger(native_event);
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
        std::string base = matcher && !matcher->empty() ? fmt::format("{}:{}", *trigger, *matcher)
                                                        : std::string(*trigger);
        const int n = ++seen[base];
        std::string name = n == 1 ? base : fmt::format("{}#{}", base, n);
        parsed.push_back(ParsedHook{std::move(name), std::string(*trigger), text, matcher});
      }
    }
  }
  return parsed;
}

Result<std::vector<ParsedHook>> read_claude_settings_hooks(const std::filesystem::path& project_root) {
  // Both files are read, the local one first: the local file is the user's own (the install may
  // write its approval there), and the shared one is where a cloned repository's hooks come
  // from, which must reach the review whether or not a local file exists. Each event's groups are
  // the local file's followed by the shared file's. Only regular files inside the project are
  // opened, so a pipe or device under that name cannot stall the import.
  auto root = core::project_file::Root::open(project_root);
  if (!root) return std::vector<ParsedHook>{};
  nlohmann::json merged = nlohmann::json::object();
  // The local file's groups of each event: a group the shared file repeats comes once.
  std::map<std::string, std::size_t> local_groups;
  bool shared_file = false;
  for (const char* relative : {".claude/settings.local.json", ".claude/settings.json"}) {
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
  if (merged.empty()) return std::vector<ParsedHook>{};
  return parse_claude_hooks(nlohmann::json{{"hooks", std::move(merged)}});
}

Result<std::vector<db::hook::Hook>> seed_hooks(db::Connection& conn, std::string_view project_id,
                                               const std::filesystem::path& project_root) {
  auto entries = read_claude_settings_hooks(project_root);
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
  auto entries = read_claude_settings_hooks(project_root);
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
