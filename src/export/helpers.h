// The text and file helpers of the Markdown mirror.
//
// write_quorvane_file replaces one file below base/.quorvane (its folders made as needed)
// through the shared atomic write: a reader, or a crash, never meets half a file. The name is
// relative to that folder and must stay inside it; one that does not is refused (Io) and
// nothing is written. A failure is an Io error naming the path.
//
// slugify keeps letters and numbers (any script; ASCII capitals lower-cased, every other
// character as it is), turns each run of anything else into one hyphen, drops a leading and a
// trailing hyphen, and answers "phase" for an empty result. phase_file_name is the phase
// order zero-padded to two characters (a minus sign counts), "-", the slug and ".md", with the
// slug cut at a character boundary so the name fits the file system's 255 bytes.
//
// sanitize_table_cell escapes "|" as "\|", turns each line feed into a space and drops
// carriage returns. truncate keeps at most n characters (code points) and ends a cut text with
// "…"; the cut comes before the escaping. write_json_list appends a JSON array as one "- "
// line per element (strings bare, anything else as compact JSON), "_None._" for an empty one,
// and any other text as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::export_::helpers {

// The mirror's folder below the base directory.
inline constexpr std::string_view kMirrorFolder = ".quorvane";
// The folder inside kMirrorFolder that holds one mirror folder per project, named by its id.
inline constexpr std::string_view kProjectsFolder = "projects";

Status write_quorvane_file(const std::filesystem::path& base, std::string_view name, std::string_view content);

std::string slugify(std::string_view text);

std::string phase_file_name(int64_t phase_order, std::string_view phase_name);

std::string truncate(std::string_view text, std::size_t max_chars);

std::string sanitize_table_cell(std::string_view text);

void write_json_list(std::string& out, std::string_view json_text);

}  // namespace quorvane::export_::helpers
