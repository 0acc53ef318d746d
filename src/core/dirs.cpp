/*
 * Works out per-user folders from the environment at each call. The application folder builds on
 * the data folder, which may build on the home folder, so a missing result lower down is passed up
 * as nothing.
 */
#include "core/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvane::core::dirs {

namespace {

// An XDG variable counts only when it holds an absolute path; relative values are ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf answers -1 when it has no figure to give, and 16384 bytes are used then. The entry's
  // strings live in this buffer, so it must outlast the copy into the returned path.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` still null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kBundleIdentifier;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace quorvane::core::dirs
