// Small whole files read as text (core/atomic_write replaces them).
//
// read_if_exists gives the bytes of a file, nothing when the file does not exist, or an Io
// error carrying the operating system's text (a folder or an unreadable file).
// trim_whitespace removes leading and trailing characters with the Unicode White_Space property
// from UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::core::text_file {

bool is_valid_utf8(std::string_view text);

std::string_view trim_whitespace(std::string_view text);

Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// The file's content as UTF-8 text; a missing file and content that is not UTF-8 are errors.
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace quorvane::core::text_file
