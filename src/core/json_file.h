// JSON configuration files inside a user's project, which the user and other programs share.
//
// parse_config reads one JSON value the way every reader of a JSON target does: a member
// repeated within one object ("duplicate field `{}`": a rewrite would silently drop one) and
// nesting deeper than kMaxDepth ("JSON nested deeper than 64 levels": a rewrite would blow
// up) are Refused faults, text that is not JSON a Syntax fault with the reader's message.
//
// read_json_or_backup reads a target (project_file::read_text: a missing file is an empty
// object; a pipe, a link out of the project, a file over 4 MiB are refused) and returns its
// value of any type. A Syntax fault (an empty file is one) renames the file aside to
// "<name>.<ext>.quorvane-backup-<UTC %Y%m%dT%H%M%SZ>" in its folder, appends the warning
// "{path} was malformed; backed up to {backup}" and returns an empty object; a backup never
// replaces an earlier one ("-1", "-2", ... appended). A Refused fault leaves the file as it
// is and fails with a Refused error. read_json_or_refuse is the same reader for callers that
// must leave a malformed file alone: a Syntax fault is a Malformed error. Text that is not
// UTF-8 is an Io error. pretty_text writes objects with sorted keys, two-space indentation and
// no final line end; write_json replaces the target through project_file::write.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/project_file.h"

namespace quorvane::core::json_file {

using atomic_write::FileError;
using atomic_write::FileResult;

inline constexpr std::size_t kMaxDepth = 64;

struct ConfigFault {
  enum class Kind { Syntax, Refused };
  Kind kind;
  std::string message;
};

std::expected<nlohmann::json, ConfigFault> parse_config(std::string_view text);

// "%Y%m%dT%H%M%SZ" of the time in UTC.
std::string backup_stamp(std::chrono::system_clock::time_point now);

// `path` with its extension replaced by "{label}.quorvane-backup-{stamp}".
std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view label, std::string_view stamp);

// Renames the file to its backup name (label "json", "toml", ...) without replacing anything
// there; returns the name it now has. A failure is an Io error on `path`.
FileResult<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label,
                                           std::chrono::system_clock::time_point now);

FileResult<nlohmann::json> read_json_or_backup(const project_file::Target& target, std::vector<std::string>& warnings,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

FileResult<nlohmann::json> read_json_or_refuse(const project_file::Target& target);

// Serialization error (for example a string that is not UTF-8) with the serializer's text.
Result<std::string> pretty_text(const nlohmann::json& value);

// pretty_text then project_file::write; a serialization failure is a Malformed error.
FileResult<void> write_json(const project_file::Target& target, const nlohmann::json& value,
                            project_file::Privacy privacy);

}  // namespace quorvane::core::json_file
