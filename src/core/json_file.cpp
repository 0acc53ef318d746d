/*
 * Reads, sets aside and writes JSON configuration files without silently losing what a user put in
 * them. Text from project_file::read_text goes through parse_config, and the kind of fault decides
 * what follows: both readers turn a Refused fault into an error, and they part only on Syntax,
 * where one moves the file away through set_aside and goes on with an empty object. Writing runs
 * the other way, through pretty_text to project_file::write.
 */
#include "core/json_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvane::core::json_file {

namespace {

// Bounds the search in set_aside: the plain name, then "-1" to "-99".
constexpr int kBackupNameAttempts = 100;

// Renames without replacing; false with errno EEXIST when the target is taken.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
  // Other errors are final, and errno is left as it is for set_aside to tell a taken name from a
  // real failure.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link refuses an existing target in the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Thrown from the reader's callback to stop at the first refused fault.
struct StopReading {};

}  // namespace

// `seen` holds one set of keys for each object now open, innermost last. `{"a":1,"b":{"a":2}}`
// passes because the two "a" land in different sets; `{"a":1,"a":2}` stops at the second. The
// callback throws because returning false would only discard a value and let the parse go on.
std::expected<nlohmann::json, ConfigFault> parse_config(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::optional<ConfigFault> fault;
  nlohmann::json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      // The outermost container arrives with depth 0, so 64 nested ones have depths 0 to 63 and
      // the 65th, at depth 64, is refused. Arrays count towards the depth but get no key set.
      case Event::array_start:
        // `depth` counts the containers around this one.
        if (static_cast<std::size_t>(depth) >= kMaxDepth) {
          fault = ConfigFault{ConfigFault::Kind::Refused, fmt::format("JSON nested deeper than {} levels", kMaxDepth)};
          throw StopReading{};
        }
        if (event == Event::object_start) seen.emplace_back();
        break;
      // Dropping the set here lets sibling objects repeat a key, as in `[{"a":1},{"a":2}]`.
      case Event::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Event::key:
        if (!seen.empty() && !seen.back().insert(value.get<std::string>()).second) {
          fault = ConfigFault{ConfigFault::Kind::Refused, fmt::format("duplicate field `{}`", value.get<std::string>())};
          throw StopReading{};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const StopReading&) {
    // Both throws set `fault` first, so it holds a value here.
    return std::unexpected(std::move(*fault));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ConfigFault{ConfigFault::Kind::Syntax, error.what()});
  }
}

// Fractions of a second are lost, so two backups within one second get the same stamp; set_aside
// then tells them apart by suffix. The epoch gives "19700101T000000Z".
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
  // Only the last extension is replaced: `a.b.json` with label "json" becomes
  // `a.b.json.quorvane-backup-<stamp>`.
  out.replace_extension(fmt::format("{}.quorvane-backup-{}", label, stamp));
  return out;
}

FileResult<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label,
                                           std::chrono::system_clock::time_point now) {
  const std::filesystem::path base = backup_path(path, label, backup_stamp(now));
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
    std::filesystem::path target = attempt == 0 ? base : std::filesystem::path(base.string() + fmt::format("-{}", attempt));
    if (rename_no_replace(path, target)) return target;
    // Only a taken name is worth another try; after any other error a new suffix would not help.
    if (errno != EEXIST) return std::unexpected(FileError::from_errno(path, errno));
  }
  return std::unexpected(FileError::from_errno(path, EEXIST));
}

FileResult<nlohmann::json> read_json_or_backup(const project_file::Target& target, std::vector<std::string>& warnings,
                                               std::chrono::system_clock::time_point now) {
  auto text = project_file::read_text(target);
  if (!text) return std::unexpected(text.error());
  if (!*text) return nlohmann::json::object();
  auto value = parse_config(**text);
  if (value) return std::move(*value);
  if (value.error().kind == ConfigFault::Kind::Refused) {
    return std::unexpected(FileError::refused(target.path, value.error().message));
  }
  // The rename acts on target.real, so its error names that path; the failure is built anew below
  // to name target.path, keeping the detail and the error number.
  auto backup = set_aside(target.real, "json", now);
  if (!backup) {
    FileError failure = FileError::io(target.path, backup.error().detail);
    failure.error_number = backup.error().error_number;
    return std::unexpected(std::move(failure));
  }
  // Reached only once the malformed text is kept under its backup name, so a caller that writes
  // over the target loses nothing.
  warnings.push_back(fmt::format("{} was malformed; backed up to {}", target.path.string(), backup->string()));
  return nlohmann::json::object();
}

FileResult<nlohmann::json> read_json_or_refuse(const project_file::Target& target) {
  auto text = project_file::read_text(target);
  if (!text) return std::unexpected(text.error());
  if (!*text) return nlohmann::json::object();
  auto value = parse_config(**text);
  if (value) return std::move(*value);
  if (value.error().kind == ConfigFault::Kind::Refused) {
    return std::unexpected(FileError::refused(target.path, value.error().message));
  }
  return std::unexpected(FileError{FileError::Kind::Malformed, target.path, value.error().message});
}

Result<std::string> pretty_text(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(QuorvaneError::serialization(error.what()));
  }
}

FileResult<void> write_json(const project_file::Target& target, const nlohmann::json& value,
                            project_file::Privacy privacy) {
  // Serialized in full before the target is touched: a value that cannot be written as JSON leaves
  // the file as it was.
  auto text = pretty_text(value);
  if (!text) return std::unexpected(FileError{FileError::Kind::Malformed, target.path, text.error().message()});
  return project_file::write(target, *text, privacy);
}

}  // namespace quorvane::core::json_file
