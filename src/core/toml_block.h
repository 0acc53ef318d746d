// Line-based edits of TOML files that the user also edits (Codex's `.codex/config.toml`).
//
// The application owns only blocks between a start line (after its leading white space it
// begins with the start prefix) and an end line (after its leading white space it is exactly
// the end line; trailing white space prevents the match); everything else stays as the user
// wrote it. find_block gives the first start line and the first end line after it, or none
// when that start line has no end (later blocks are then not looked at). strip_blocks removes
// complete blocks one by one and then shrinks every run of blank lines to one. append_block
// puts a block last, after the text's trailing white space is cut and one empty line.
//
// unpaired_start finds a start line that has no end line of its own: one that another start
// line follows before any end line, or one no end line follows at all. Stripping such a text
// would remove the user's lines up to some later block's end, so callers refuse it.
//
// parse_error runs the TOML reader: none when the text is TOML, else the reader's message.
// Malformed input is always such a message, never an assertion: Debian's shared toml++
// library, which holds the reader, is built without assertions, and the build defines
// TOML_ASSERT away for every toml++ code compiled here (Debug builds included).
//
// ensure_flag makes sure `key = true` holds in the table `[table]`: a value the document
// already has as true is left alone; an existing `[table]` header outside every managed block
// gets the line (an existing `key = ...` line there is set to true); otherwise the table is
// added once, at the end of the user's text. Nothing else is touched, and no block removal
// ever takes the flag away.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::core::toml_block {

struct Markers {
  std::string_view start_prefix;
  std::string_view end_line;
};

// The agent installers' own block.
inline constexpr Markers kManaged{"# quorvane-managed-start", "# quorvane-managed-end"};

// (start line, end line), both counted from 0 and both part of the block.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text, const Markers& markers = kManaged);

std::string strip_blocks(std::string_view text, const Markers& markers = kManaged);

// The index (from 0) of the first start line without its own end line, or none.
std::optional<std::size_t> unpaired_start(std::string_view text, const Markers& markers = kManaged);

std::optional<std::string> parse_error(std::string_view text);

// `block` is given without a final line end; the result ends with one.
std::string append_block(std::string_view text, std::string_view block);

// A TOML basic string: between double quotes, with '"', '\' and control characters escaped.
std::string encode_string(std::string_view value);

std::string ensure_flag(std::string_view text, std::string_view table, std::string_view key,
                        std::span<const Markers> managed);

// `codex_hooks = true` in `[features]`, outside the installers' blocks.
std::string ensure_codex_hooks(std::string_view text, std::span<const Markers> managed = {&kManaged, 1});

}  // namespace quorvane::core::toml_block
