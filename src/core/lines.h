// The line rule every marker-aware file editor shares.
//
// split_lines cuts a text at "\n" and drops a "\r" directly before each cut; a final "\n" does not
// make an empty last line, and the empty text has no lines. With LineEnd::AnyCrRun a whole run of
// "\r" before the cut goes, so joining the lines again gives a text that splits to the same lines:
// a rewrite that normalises line ends is then stable from its first write. trim_start removes
// leading characters with the Unicode White_Space property, trim both ends. join_lines puts "\n"
// between lines and, when asked, after the last one (never after an empty result).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::lines {

enum class LineEnd { OneCr, AnyCrRun };

std::vector<std::string_view> split_lines(std::string_view text, LineEnd line_end = LineEnd::OneCr);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string join_lines(const std::vector<std::string_view>& lines, bool final_newline);

}  // namespace quorvane::core::lines
