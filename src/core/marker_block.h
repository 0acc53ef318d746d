// Managed blocks inside Markdown files the user also edits (Cursor's rules file and others).
//
// A block opens with a line that, after its leading white space, begins with the start prefix
// (anything may follow on that line, such as attributes and the comment's close) and closes
// with a line that, trimmed, is exactly the end line. strip_blocks removes every block, the
// marker lines included; a block without its end line runs to the end of the text. The kept
// lines are joined with "\n" and end with one (CR LF, and any run of CR before LF, becomes LF,
// so reinstalling writes the same bytes). append_block puts a block
// last, after the text's trailing white space is cut and one empty line.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::marker_block {

struct Markers {
  std::string_view start_prefix;
  std::string_view end_line;
};

inline constexpr Markers kManaged{"<!-- quorvane-managed-start", "<!-- quorvane-managed-end -->"};

bool has_block(std::string_view text, const Markers& markers = kManaged);

std::string strip_blocks(std::string_view text, const Markers& markers = kManaged);

// `block` is given without a final line end; the result ends with one.
std::string append_block(std::string_view text, std::string_view block);

}  // namespace quorvane::marker_block
