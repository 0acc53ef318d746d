#include "core/json_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "core/text_file.h"

namespace quorvane::json_file {

namespace {

constexpr int kBackupNameAttempts = 100;

// Renames without replacing; false with errno EEXIST when the target is taken.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link refuses an existing target in the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

std::string backup_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view label, std::string_view stamp) {
  std::filesystem::path out = path;
  out.replace_extension(fmt::format("{}.quorvane-backup-{}", label, stamp));
  return out;
}

FileResult<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label,
                                           std::chrono::system_clock::time_point now) {
  const std::filesystem::path base = backup_path(path, label, backup_stamp(now));
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
    std::filesystem::path target = attempt == 0 ? base : std::filesystem::path(base.string() + fmt::format("-{}", attempt));
    if (rename_no_replace(path, target)) return target;
    if (errno != EEXIST) return std::unexpected(FileError::from_errno(path, errno));
  }
  return std::unexpected(FileError::from_errno(path, EEXIST));
}

FileResult<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path) {
  auto read = text_file::read_if_exists(path);
  if (!read) return std::unexpected(FileError::io(path, read.error().message()));
  if (*read && !text_file::is_valid_utf8(**read)) {
    return std::unexpected(FileError::io(path, "stream did not contain valid UTF-8"));
  }
  return std::move(*read);
}

FileResult<nlohmann::json> read_json_or_backup(const std::filesystem::path& path, std::vector<std::string>& warnings,
                                               std::chrono::system_clock::time_point now) {
  auto text = read_text_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return nlohmann::json::object();
  // Nesting too deep for the code that later copies and writes the document counts as
  // malformed too.
  auto value = strict_json::parse_untrusted(**text);
  if (value) return std::move(*value);
  auto backup = set_aside(path, "json", now);
  if (!backup) return std::unexpected(backup.error());
  warnings.push_back(fmt::format("{} was malformed; backed up to {}", path.string(), backup->string()));
  return nlohmann::json::object();
}

FileResult<nlohmann::json> read_json_or_refuse(const std::filesystem::path& path) {
  auto text = read_text_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return nlohmann::json::object();
  auto value = strict_json::parse_untrusted(**text);
  if (!value) return std::unexpected(FileError{FileError::Kind::Malformed, path, std::move(value.error())});
  return std::move(*value);
}

Result<std::string> pretty_text(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(QuorvaneError::serialization(error.what()));
  }
}

FileResult<void> write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  auto text = pretty_text(value);
  if (!text) return std::unexpected(FileError{FileError::Kind::Malformed, path, text.error().message()});
  return atomic_write::atomic_write(path, *text);
}

}  // namespace quorvane::json_file
