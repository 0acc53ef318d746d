// Managed blocks inside Markdown files the user also edits (Cursor's rules file and others).
//
// A block opens with a line that, after its leading white space, begins with the start prefix
// (anything may follow on that line, such as attributes and the comment's close) and closes
// with a line that, trimmed, is exactly the end line. strip_blocks removes every block, the
// marker lines included (a block without its end line runs to the end of the text), and keeps
// every other byte as it was: line ends of any kind, a last line without one. append_block puts
// a block last: the text as it is, one LF when the text is not empty, the block and an LF. A
// block that ends the text takes that one line end with it when stripped, so stripping what
// append_block wrote gives back exactly the text it was given, and installing again (strip,
// then append) writes the same bytes. Blocks are given with LF line ends; a block whose start
// line ends in CR LF (the file's line ends converted since) takes a CR LF before it.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::core::marker_block {

struct Markers {
  std::string_view start_prefix;
  std::string_view end_line;
};

inline constexpr Markers kManaged{"<!-- quorvane-managed-start", "<!-- quorvane-managed-end -->"};

bool has_block(std::string_view text, const Markers& markers = kManaged);

std::string strip_blocks(std::string_view text, const Markers& markers = kManaged);

// `block` is given without a final line end; the result ends with one.
std::string append_block(std::string_view text, std::string_view block);

}  // namespace quorvane::core::marker_block
