// Line-based edits of TOML files that the user also edits (Codex's `.codex/config.toml`).
//
// The application owns only the blocks between its start and end lines; everything else stays
// as the user wrote it. find_block, strip_blocks and append_block find, remove and add blocks;
// unpaired_start finds a start line without its own end (callers refuse such a text);
// parse_error answers the TOML reader's message, none for TOML; ensure_flag makes sure
// `key = true` holds in `[table]`, touching nothing else.
// How it does this, and why: NOTES.md beside this file ("TOML blocks").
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
