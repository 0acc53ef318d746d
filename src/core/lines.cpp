/*
 * Cuts text into lines, trims it and joins lines again. The cutting and trimming functions copy no
 * characters: their views point into the caller's text, which must outlive them, while join_lines
 * builds a string of its own.
 */
#include "core/lines.h"

#include "core/text_file.h"

namespace quorvane::core::lines {

std::vector<std::string_view> split_lines(std::string_view text, LineEnd line_end) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // "a\r\r\nb" gives "a\r" and "b" with OneCr, "a" and "b" with AnyCrRun.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line_end == LineEnd::AnyCrRun && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view text) { return text_file::trim_whitespace(text); }

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  // The offset is a pointer difference, which relies on trim returning a view into `text`: for "
  // ab " it is 2, giving "ab " here and "  ab" in trim_end.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string join_lines(const std::vector<std::string_view>& lines, bool final_newline) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (final_newline && !out.empty()) out += '\n';
  return out;
}

}  // namespace quorvane::core::lines
