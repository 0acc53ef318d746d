#include "core/marker_block.h"

#include "core/lines.h"

namespace quorvane::core::marker_block {

bool has_block(std::string_view text, const Markers& markers) {
  for (std::string_view line : lines::split_lines(text)) {
    if (lines::trim_start(line).starts_with(markers.start_prefix)) return true;
  }
  return false;
}

std::string strip_blocks(std::string_view text, const Markers& markers) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  // Whether the last thing in the text is a block, and whether its start line ended in CR LF.
  bool block_last = false;
  bool block_crlf = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view whole = text.substr(start, next - start);  // the line with its line end
    std::string_view line = whole;
    if (line.ends_with('\n')) line.remove_suffix(1);
    start = next;
    if (!inside) {
      if (lines::trim_start(line).starts_with(markers.start_prefix)) {
        inside = true;
        block_last = true;
        block_crlf = line.ends_with('\r') && whole.ends_with('\n');
      } else {
        out += whole;
        block_last = false;
      }
    } else if (lines::trim(line) == markers.end_line) {
      inside = false;
    }
  }
  // A block that ends the text was appended after the user's text and one line end of ours.
  if (block_last && out.ends_with('\n')) {
    out.pop_back();
    if (block_crlf && out.ends_with('\r')) out.pop_back();
  }
  return out;
}

std::string append_block(std::string_view text, std::string_view block) {
  std::string out(text);
  if (!out.empty()) out += '\n';
  out += block;
  out += '\n';
  return out;
}

}  // namespace quorvane::core::marker_block
