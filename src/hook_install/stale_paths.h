// The scan for hook commands, installed by the application, whose script has gone.
//
// scan_for_stale_paths reads, in this order, `.claude/settings.json`, `.cursor/hooks.json` and
// `.gemini/settings.json` in the project root, each with its event arrays under its "hooks"
// object (Cursor's file is {"version": 1, "hooks": {...}}); a file that is missing, not a
// regular file inside the project (never opened: a pipe would block the scan), not UTF-8 or not
// JSON is passed over. Only managed entries count: objects whose `_quorvane` member is the
// boolean true. Their commands (the entry's own "command", then each "command" of its "hooks"
// array) name a path: the text between a leading pair of double quotes, a leading single-quoted
// word as the shell reads it ('it'\''s' is it's: how the hook client's path is written), else
// the first white-space-separated word. A relative path is looked up in the project root, never
// in the application's working directory. Words that the agent's shell resolves and we cannot
// judge are skipped: bare program names (no "/": found on the agent's PATH), words holding "$"
// and words starting with "~". A command is reported only when its path really does not exist
// (no such file, or a component that is not a folder); a path we may not inspect is not
// reported. Nothing is written and nothing fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::hook_install::path_repair {

struct RepairReport {
  std::string agent_id;        // "claude-code", "cursor" or "gemini"
  std::string config_file;     // full path of the file; bytes that are not UTF-8 become U+FFFD
  std::string stale_command;   // exactly as it stands in the file

  bool operator==(const RepairReport&) const = default;
};

// {"agent_id", "config_file", "stale_command"} in this order.
void to_json(nlohmann::ordered_json& out, const RepairReport& report);
void to_json(nlohmann::json& out, const RepairReport& report);

// The path a command names, or none for a command of white space only.
std::optional<std::string> command_path(std::string_view command);

// Reports file by file in the order above, entries in file order; never fails.
std::vector<RepairReport> scan_for_stale_paths(const std::filesystem::path& project_root);

}  // namespace quorvane::hook_install::path_repair
