/*
 * Builds the shell commands that agents' hook entries run, recognises the same commands later, and
 * keeps the client they start in place under the home folder. guarded gives both kinds of command
 * one fixed opening; envelope_command and client_command add the arguments. is_own_command takes
 * the opening from guarded too, but its lists of agents and events are separate: a new one has to
 * be added there as well, or its entries pass for the user's.
 */
#include "integrations/hook_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/dirs.h"
#include "core/text_file.h"
#include "sidecar/path.h"

namespace quorvane::integrations::hook_command {

namespace {

// The file's bytes; none when it is missing or cannot be read.
std::optional<std::string> hook_command_read_all(const std::filesystem::path& path) {
  auto bytes = core::text_file::read_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace

// Inside single quotes a POSIX shell expands nothing, but a single quote can't be escaped there
// either. Each one therefore closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Empty text gives '', still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::filesystem::path default_client() {
  auto staged = sidecar::path::hook_client_path();
  if (!staged) return std::filesystem::path(sidecar::path::kHookClientName);
  return *staged;
}

std::optional<std::filesystem::path> user_client_path() {
  auto home = core::dirs::home_dir();
  if (!home) return std::nullopt;
  return *home / kUserClientRelative;
}

Result<bool> place_user_client(const std::filesystem::path& source) {
  auto destination = user_client_path();
  if (!destination) return fail_other("the home folder is unknown");
  return place_user_client_at(source, *destination);
}

Result<bool> place_user_client_at(const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto bytes = hook_command_read_all(source);
  // A source of zero length counts as a failure, so it never replaces a client already in place.
  if (!bytes || bytes->empty()) return fail_other(fmt::format("cannot read the hook client {}", source.string()));
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link is not taken as up to date even when it
  // leads to the same bytes. The execute bit matters because the guarded command skips a file that
  // is not executable. Comparing sizes first avoids reading a client of another length.
  if (::lstat(destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) &&
      static_cast<std::size_t>(info.st_size) == bytes->size() && hook_command_read_all(destination) == bytes) {
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return fail_other(fmt::format("create {}: {}", destination.parent_path().string(), ec.message()));
  // The folder holds only the application's client: the owner's alone.
  ::chmod(destination.parent_path().c_str(), 0700);
  core::atomic_write::WriteOptions options;
  options.mode = 0755;
  if (auto written = core::atomic_write::atomic_write(destination, *bytes, options); !written) {
    return fail_other(written.error().display());
  }
  return true;
}

// The double quotes let the shell expand $HOME when the hook runs. The arguments are pasted in as
// they are, so callers must quote what needs quoting.
std::string guarded(std::string_view arguments) {
  return fmt::format("f=\"{}\"; [ -x \"$f\" ] || exit 0; exec \"$f\" {}", kUserClientShellPath, arguments);
}

std::string envelope_command(std::string_view prefix, std::string_view canonical_event) {
  std::string event(canonical_event);
  std::replace(event.begin(), event.end(), '_', '-');
  return guarded(fmt::format("envelope {} {}", prefix, event));
}

std::string client_command(std::string_view agent, std::string_view event, std::string_view project_id) {
  return guarded(fmt::format("{} {} {}", agent, event, shell_quote(project_id)));
}

// The search moves on through the input, not the output, so an inserted path is never scanned
// again.
std::string substitute_hook_bin(std::string_view action) {
  const std::string quoted = fmt::format("\"{}\"", kUserClientShellPath);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = action.find(kHookBinVariable, at);
    if (found == std::string_view::npos) {
      out.append(action.substr(at));
      return out;
    }
    out.append(action.substr(at, found - at));
    out += quoted;
    at = found + kHookBinVariable.size();
  }
}

namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool plain_project_id(std::string_view quoted) {
  // The shortest quoted id has three characters, such as 'a'. The length test also stops a lone
  // quote from serving as both ends.
  if (quoted.size() < 3 || !quoted.starts_with('\'') || !quoted.ends_with('\'')) return false;
  const std::string_view id = quoted.substr(1, quoted.size() - 2);
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

bool is_own_command(std::string_view command, std::string_view agent) {
  // With no arguments, guarded ends in the space after "$f", which makes this the exact start of
  // what it builds.
  const std::string prefix = guarded("");
  if (!command.starts_with(prefix)) return false;
  std::string_view rest = command.substr(prefix.size());
  std::vector<std::string_view> words;
  // codex pre-tool-use 'p1' splits into three words, while the same text followed by "; ls" gives
  // four and is refused. A doubled space yields an empty word, which matches none of the lists
  // below.
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    if (rest.empty()) return false;  // a trailing space is no form of ours
  }
  if (words.size() != 3) return false;
  if (words[0] == "envelope") {
    // Envelope commands name a prefix, not an agent, so asking for one agent never matches them.
    return agent.empty() && one_of(words[1], {"claude", "codex"}) &&
           one_of(words[2], {"session-start", "user-prompt-submit"});
  }
  if (!agent.empty() && words[0] != agent) return false;
  return one_of(words[0], {"claude-code", "codex", "cursor", "gemini"}) &&
         one_of(words[1], {"session-start", "pre-tool-use", "post-tool-use"}) && plain_project_id(words[2]);
}

}  // namespace quorvane::integrations::hook_command
