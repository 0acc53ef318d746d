#include "core/marker_block.h"

#include <vector>

#include "core/lines.h"

namespace quorvane::marker_block {

bool has_block(std::string_view text, const Markers& markers) {
  for (std::string_view line : lines::split_lines(text)) {
    if (lines::trim_start(line).starts_with(markers.start_prefix)) return true;
  }
  return false;
}

std::string strip_blocks(std::string_view text, const Markers& markers) {
  std::vector<std::string_view> kept;
  bool inside = false;
  for (std::string_view line : lines::split_lines(text, lines::LineEnd::AnyCrRun)) {
    if (!inside) {
      if (lines::trim_start(line).starts_with(markers.start_prefix)) {
        inside = true;
      } else {
        kept.push_back(line);
      }
    } else if (lines::trim(line) == markers.end_line) {
      inside = false;
    }
  }
  std::string out = lines::join_lines(kept, false);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out;
}

std::string append_block(std::string_view text, std::string_view block) {
  std::string out(lines::trim_end(text));
  if (!out.empty()) out += "\n\n";
  out += block;
  out += '\n';
  return out;
}

}  // namespace quorvane::marker_block
