#include "hook_install/stale_paths.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "text/unicode_text.h"
#include "core/json_file.h"
#include "core/project_file.h"
#include "core/text_file.h"

namespace quorvane::hook_install::path_repair {

namespace {

using nlohmann::json;

struct ScannedFile {
  std::string_view agent_id;
  std::string_view relative_path;
  bool arrays_under_hooks;  // false: the event arrays are the document's own members
};

constexpr ScannedFile kFiles[] = {
    {"claude-code", ".claude/settings.json", true},
    {"cursor", ".cursor/hooks.json", true},  // Cursor reads its events only under "hooks"
    {"gemini", ".gemini/settings.json", true},
};

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    utf8proc_int32_t code_point = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                                   static_cast<utf8proc_ssize_t>(bytes.size() - i), &code_point);
    if (length <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, static_cast<std::size_t>(length)));
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// A parsed document, or none for a file that is missing, refused (a pipe would block the
// scan; a link out of the project is not the project's), unreadable, not UTF-8 or not JSON.
std::optional<json> read_document(const std::filesystem::path& root, std::string_view relative) {
  auto opened = core::project_file::Root::open(root);
  if (!opened) return std::nullopt;
  auto target = opened->target(relative);
  if (!target) return std::nullopt;
  auto text = core::project_file::read_text(*target);
  if (!text || !*text) return std::nullopt;
  auto document = core::json_file::parse_config(**text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// The event arrays of a document, in ascending byte order of their keys.
std::vector<const json*> event_arrays(const json& document, bool under_hooks) {
  std::vector<const json*> arrays;
  const json* holder = &document;
  if (under_hooks) {
    if (!document.is_object()) return arrays;
    auto hooks = document.find("hooks");
    if (hooks == document.end()) return arrays;
    holder = &*hooks;
  }
  if (!holder->is_object()) return arrays;
  for (const auto& [key, value] : holder->items()) {
    if (value.is_array() && !value.empty()) arrays.push_back(&value);
  }
  return arrays;
}

bool is_managed(const json& entry) {
  if (!entry.is_object()) return false;
  auto marker = entry.find("_quorvane");
  return marker != entry.end() && marker->is_boolean() && marker->get<bool>();
}

// The entry's own command first, then those of its inner "hooks" array.
std::vector<std::string> commands_of(const json& entry) {
  std::vector<std::string> commands;
  if (auto own = entry.find("command"); own != entry.end() && own->is_string()) {
    commands.push_back(own->get<std::string>());
  }
  if (auto inner = entry.find("hooks"); inner != entry.end() && inner->is_array()) {
    for (const auto& hook : *inner) {
      if (!hook.is_object()) continue;
      if (auto command = hook.find("command"); command != hook.end() && command->is_string()) {
        commands.push_back(command->get<std::string>());
      }
    }
  }
  return commands;
}

// Whether `path`, named by a command of a project rooted at `root`, really does not exist.
bool path_is_missing(const std::filesystem::path& root, const std::string& path) {
  // An empty path or one holding NUL can name no file.
  if (path.empty() || path.find('\0') != std::string::npos) return true;
  // Resolved by the agent's shell, in an environment that is not ours to judge.
  if (path.find('$') != std::string::npos || path.front() == '~') return false;
  // A bare program name is looked up on the agent's PATH, not in any folder we know.
  if (path.find('/') == std::string::npos) return false;
  const std::filesystem::path named(path);
  const std::filesystem::path resolved = named.is_absolute() ? named : root / named;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The first word of a command that opens with a single quote, as a POSIX shell reads it: quoted
// runs taken as they are, joined with the characters between them (a backslash escaping the
// next one, as in '\'' for a quote inside), up to the first unquoted white space. None when a
// quote is never closed.
std::optional<std::string> single_quoted_word(std::string_view command) {
  std::string word;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (c == '\'') {
      const auto closing = command.find('\'', i + 1);
      if (closing == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, closing - i - 1));
      i = closing + 1;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[i + 1];
      i += 2;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      break;
    } else {
      word += c;
      ++i;
    }
  }
  return word;
}

}  // namespace

void to_json(json& out, const RepairReport& report) {
  out = json::object();
  out["agent_id"] = report.agent_id;
  out["config_file"] = report.config_file;
  out["stale_command"] = report.stale_command;
}

void to_json(nlohmann::ordered_json& out, const RepairReport& report) {
  out = nlohmann::ordered_json::object();
  out["agent_id"] = report.agent_id;
  out["config_file"] = report.config_file;
  out["stale_command"] = report.stale_command;
}

std::optional<std::string> command_path(std::string_view command) {
  std::string_view trimmed = core::text_file::trim_whitespace(command);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '"') {
    auto closing = trimmed.find('"', 1);
    if (closing != std::string_view::npos) return std::string(trimmed.substr(1, closing - 1));
  }
  if (trimmed.front() == '\'') {
    if (auto word = single_quoted_word(trimmed)) return word;
  }
  // The first word; an opening quote that is never closed stays part of it.
  std::size_t i = 0;
  while (i < trimmed.size()) {
    utf8proc_int32_t code_point = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data() + i),
                                   static_cast<utf8proc_ssize_t>(trimmed.size() - i), &code_point);
    if (length <= 0) {
      ++i;
      continue;
    }
    if (text::unicode_text::is_white_space(static_cast<char32_t>(code_point))) break;
    i += static_cast<std::size_t>(length);
  }
  return std::string(trimmed.substr(0, i));
}

std::vector<RepairReport> scan_for_stale_paths(const std::filesystem::path& project_root) {
  std::vector<RepairReport> reports;
  for (const auto& file : kFiles) {
    const auto path = project_root / file.relative_path;
    auto document = read_document(project_root, file.relative_path);
    if (!document) continue;
    for (const json* array : event_arrays(*document, file.arrays_under_hooks)) {
      for (const auto& entry : *array) {
        if (!is_managed(entry)) continue;
        for (const auto& command : commands_of(entry)) {
          auto named = command_path(command);
          if (!named || !path_is_missing(project_root, *named)) continue;
          reports.push_back(RepairReport{std::string(file.agent_id), lossy_utf8(path.string()), command});
        }
      }
    }
  }
  return reports;
}

}  // namespace quorvane::hook_install::path_repair
