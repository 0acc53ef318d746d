// JSON configuration files that the application shares with the user and other programs.
//
// read_json_or_backup reads a whole file as one JSON value of any type: a missing file is an
// empty object; text that does not parse (an empty file is such text, and so is nesting deeper
// than strict_json::kMaxDepth) is renamed aside to
// "<name>.<ext>.quorvane-backup-<UTC %Y%m%dT%H%M%SZ>" in the same folder, the warning
// "{path} was malformed; backed up to {backup}" is appended and an empty object returned.
// A backup never replaces an earlier one: a name already taken gets "-1", "-2", ... appended.
// read_json_or_refuse is the same reader for callers that must leave a malformed file alone:
// it fails with a Malformed error instead. Unreadable files and text that is not UTF-8 are Io
// errors. pretty_text writes objects with sorted keys, two-space indentation and no final line
// end; write_json replaces the file through atomic_write.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/error.h"

namespace quorvane::json_file {

using atomic_write::FileError;
using atomic_write::FileResult;

// "%Y%m%dT%H%M%SZ" of the time in UTC.
std::string backup_stamp(std::chrono::system_clock::time_point now);

// `path` with its extension replaced by "{label}.quorvane-backup-{stamp}".
std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view label, std::string_view stamp);

// Renames the file to its backup name (label "json", "toml", ...) without replacing anything
// there; returns the name it now has. A failure is an Io error on `path`.
FileResult<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label,
                                           std::chrono::system_clock::time_point now);

// The file's text; none when it does not exist. Not UTF-8 is an Io error.
FileResult<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);

FileResult<nlohmann::json> read_json_or_backup(const std::filesystem::path& path, std::vector<std::string>& warnings,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

FileResult<nlohmann::json> read_json_or_refuse(const std::filesystem::path& path);

// Serialization error (for example a string that is not UTF-8) with the serializer's text.
Result<std::string> pretty_text(const nlohmann::json& value);

// pretty_text then atomic_write; a serialization failure is a Malformed error on `path`.
FileResult<void> write_json(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace quorvane::json_file
