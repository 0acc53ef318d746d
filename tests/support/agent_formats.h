// The hook configuration formats the coding agents document, as checks of a parsed file: each
// answers the list of what an agent would reject or ignore (empty when the file is sound).
//
// - Claude Code `.claude/settings.json`: "hooks" is an object of its event names, each an array
//   of matcher groups {"matcher": text (optional), "hooks": [{"type": "command", "command": text,
//   "timeout": number (optional)}]}.
// - Codex `.codex/hooks.json`: the root is read with unknown members refused: it holds "hooks"
//   and at most "description"; "hooks" holds Codex's events only (PreToolUse,
//   PermissionRequest, PostToolUse, PreCompact, PostCompact, SessionStart, UserPromptSubmit,
//   SubagentStart, SubagentStop, Stop), each an array of matcher groups {"matcher", "hooks"}
//   whose handlers are {"type": "command", "command", "timeout", "async", "statusMessage"}.
// - Cursor `.cursor/hooks.json`: {"version": 1, "hooks": {event: [{"command": text, "type":
//   "command" (optional), "matcher": text (optional), "timeout": number (optional)}]}}.
// - Gemini CLI `.gemini/settings.json`: "hooks" is an object of its event names, each an array
//   of groups {"matcher" (optional), "sequential" (optional), "hooks": [{"type": "command",
//   "command", "name", "timeout", "description"}]}.
// The application's own marker `_quorvane: true` is allowed on the entries of the files the
// native hook emitters write (Claude Code, Codex, Cursor, Gemini): it is how they find their
// entries.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing::agent_formats {

namespace detail {

inline void check_members(const nlohmann::json& object, const std::set<std::string>& allowed, const std::string& where,
                          std::vector<std::string>& problems) {
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) problems.push_back(where + ": unknown member \"" + key + "\"");
  }
}

inline void check_command_handler(const nlohmann::json& handler, const std::set<std::string>& allowed,
                                  const std::string& where, std::vector<std::string>& problems) {
  if (!handler.is_object()) {
    problems.push_back(where + ": not an object");
    return;
  }
  check_members(handler, allowed, where, problems);
  if (handler.value("type", "") != "command") problems.push_back(where + ": \"type\" is not \"command\"");
  if (!handler.contains("command") || !handler["command"].is_string() || handler["command"].get<std::string>().empty()) {
    problems.push_back(where + ": no command");
  }
  if (handler.contains("timeout") && !handler["timeout"].is_number()) problems.push_back(where + ": timeout not a number");
}

// {event: [{"matcher"?, "hooks": [handler...]}...]} with the events and members given.
inline void check_matcher_groups(const nlohmann::json& hooks, const std::set<std::string>& events,
                                 const std::set<std::string>& group_members, const std::set<std::string>& handler_members,
                                 std::vector<std::string>& problems) {
  if (!hooks.is_object()) {
    problems.push_back("\"hooks\" is not an object");
    return;
  }
  for (const auto& [event, groups] : hooks.items()) {
    if (!events.contains(event)) problems.push_back("unknown event \"" + event + "\"");
    if (!groups.is_array()) {
      problems.push_back(event + ": not an array");
      continue;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string where = event + "[" + std::to_string(i) + "]";
      const auto& group = groups[i];
      if (!group.is_object()) {
        problems.push_back(where + ": not an object");
        continue;
      }
      check_members(group, group_members, where, problems);
      if (group.contains("matcher") && !group["matcher"].is_string()) problems.push_back(where + ": matcher not a text");
      if (!group.contains("hooks") || !group["hooks"].is_array() || group["hooks"].empty()) {
        problems.push_back(where + ": no hooks");
        continue;
      }
      for (std::size_t k = 0; k < group["hooks"].size(); ++k) {
        check_command_handler(group["hooks"][k], handler_members, where + ".hooks[" + std::to_string(k) + "]", problems);
      }
    }
  }
}

}  // namespace detail

inline std::vector<std::string> claude_settings_problems(const nlohmann::json& settings) {
  std::vector<std::string> problems;
  if (!settings.is_object()) return {"the root is not an object"};
  if (!settings.contains("hooks")) return problems;
  detail::check_matcher_groups(settings["hooks"],
                               {"PreToolUse", "PostToolUse", "PostToolUseFailure", "PermissionRequest", "Notification",
                                "UserPromptSubmit", "Stop", "SubagentStart", "SubagentStop", "PreCompact",
                                "SessionStart", "SessionEnd"},
                               {"matcher", "hooks", "_quorvane"}, {"type", "command", "timeout"}, problems);
  return problems;
}

inline std::vector<std::string> codex_hooks_problems(const nlohmann::json& file) {
  std::vector<std::string> problems;
  if (!file.is_object()) return {"the root is not an object"};
  detail::check_members(file, {"hooks", "description"}, "root", problems);
  if (file.contains("description") && !file["description"].is_string()) problems.push_back("description not a text");
  if (!file.contains("hooks")) return problems;
  // "Group and handler metadata ... Codex ignores unknown fields there": the native hook
  // emitter's marker `_quorvane` is allowed on a group. Events as Codex lists them now.
  detail::check_matcher_groups(file["hooks"],
                               {"PreToolUse", "PermissionRequest", "PostToolUse", "PreCompact", "PostCompact",
                                "SessionStart", "UserPromptSubmit", "SubagentStart", "SubagentStop", "Stop"},
                               {"matcher", "hooks", "_quorvane"}, {"type", "command", "timeout", "async", "statusMessage"},
                               problems);
  return problems;
}

inline std::vector<std::string> cursor_hooks_problems(const nlohmann::json& file) {
  static const std::set<std::string> kEvents = {
      "sessionStart",       "sessionEnd",         "preToolUse",        "postToolUse",    "postToolUseFailure",
      "subagentStart",      "subagentStop",       "beforeShellExecution", "afterShellExecution",
      "beforeMCPExecution", "afterMCPExecution",  "beforeReadFile",    "afterFileEdit",  "beforeSubmitPrompt",
      "preCompact",         "stop",               "afterAgentResponse", "afterAgentThought",
      "beforeTabFileRead",  "afterTabFileEdit"};
  std::vector<std::string> problems;
  if (!file.is_object()) return {"the root is not an object"};
  if (!file.contains("version") || file["version"] != 1) problems.push_back("\"version\" is not 1");
  if (!file.contains("hooks") || !file["hooks"].is_object()) {
    problems.push_back("\"hooks\" is not an object");
    return problems;
  }
  for (const auto& [event, entries] : file["hooks"].items()) {
    if (!kEvents.contains(event)) problems.push_back("unknown event \"" + event + "\"");
    if (!entries.is_array()) {
      problems.push_back(event + ": not an array");
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string where = event + "[" + std::to_string(i) + "]";
      const auto& entry = entries[i];
      if (!entry.is_object()) {
        problems.push_back(where + ": not an object");
        continue;
      }
      detail::check_members(entry, {"command", "type", "matcher", "timeout", "_quorvane"}, where, problems);
      if (!entry.contains("command") || !entry["command"].is_string()) problems.push_back(where + ": no command");
      if (entry.contains("type") && entry["type"] != "command") problems.push_back(where + ": type not \"command\"");
      if (entry.contains("matcher") && !entry["matcher"].is_string()) problems.push_back(where + ": matcher not a text");
    }
  }
  return problems;
}

inline std::vector<std::string> gemini_settings_problems(const nlohmann::json& settings) {
  std::vector<std::string> problems;
  if (!settings.is_object()) return {"the root is not an object"};
  if (!settings.contains("hooks")) return problems;
  detail::check_matcher_groups(settings["hooks"],
                               {"BeforeTool", "AfterTool", "BeforeAgent", "AfterAgent", "Notification", "SessionStart",
                                "SessionEnd", "PreCompress", "BeforeModel", "AfterModel", "BeforeToolSelection"},
                               {"matcher", "sequential", "hooks", "_quorvane"},
                               {"type", "command", "name", "timeout", "description"}, problems);
  return problems;
}

}  // namespace quorvane::testing::agent_formats
