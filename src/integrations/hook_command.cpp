#include "integrations/hook_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/dirs.h"
#include "sidecar/path.h"

namespace quorvane::integrations::hook_command {

namespace {

std::optional<std::string> hook_command_read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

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
  auto home = dirs::home_dir();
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
  if (!bytes || bytes->empty()) return fail_other(fmt::format("cannot read the hook client {}", source.string()));
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) &&
      static_cast<std::size_t>(info.st_size) == bytes->size() && hook_command_read_all(destination) == bytes) {
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return fail_other(fmt::format("create {}: {}", destination.parent_path().string(), ec.message()));
  // The folder holds only the application's client: the owner's alone.
  ::chmod(destination.parent_path().c_str(), 0700);
  atomic_write::WriteOptions options;
  options.mode = 0755;
  if (auto written = atomic_write::atomic_write(destination, *bytes, options); !written) {
    return fail_other(written.error().display());
  }
  return true;
}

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

}  // namespace quorvane::integrations::hook_command
