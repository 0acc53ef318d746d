/*
 * Edits TOML text line by line, so that comments and layout which a parse and rewrite would lose
 * can stay. The block functions recognise marker lines through is_start and is_end and work on
 * line indexes counted from 0. The TOML parser only answers questions, whether a text parses and
 * whether a flag already holds, and its output is not written back. ensure_flag asks the parser
 * first, then falls back to finding the table header and key by line, outside the managed blocks.
 */
#include "core/toml_block.h"

#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/lines.h"

namespace quorvane::core::toml_block {

namespace {

bool is_start(std::string_view line, const Markers& markers) {
  return lines::trim_start(line).starts_with(markers.start_prefix);
}

// Stricter than is_start: a start line may carry more text after its prefix, while an end line
// must match whole once its indentation is gone.
bool is_end(std::string_view line, const Markers& markers) { return lines::trim_start(line) == markers.end_line; }

// Looks only for an end line, so a second start line on the way does not stop it and falls inside
// the block.
std::optional<std::size_t> end_after(const std::vector<std::string_view>& all, std::size_t start, const Markers& markers) {
  for (std::size_t i = start; i < all.size(); ++i) {
    if (is_end(all[i], markers)) return i;
  }
  return std::nullopt;
}

// For each line: whether it lies inside a complete block of any of the marker pairs.
std::vector<bool> managed_lines(const std::vector<std::string_view>& all, std::span<const Markers> managed) {
  std::vector<bool> inside(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const Markers& markers : managed) {
      if (!is_start(all[i], markers)) continue;
      auto end = end_after(all, i, markers);
      if (!end) continue;
      for (std::size_t j = i; j <= *end; ++j) inside[j] = true;
      // Continues after the block's end line, so start lines within it are not examined again. A
      // start without an end marks nothing.
      i = *end;
      break;
    }
  }
  return inside;
}

// The name inside a standard table header line ("[name]", optionally followed by a comment).
std::optional<std::string_view> table_header(std::string_view line) {
  std::string_view t = lines::trim(line);
  if (!t.starts_with('[') || t.starts_with("[[")) return std::nullopt;
  std::size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = lines::trim(t.substr(close + 1));
  if (!rest.empty() && !rest.starts_with('#')) return std::nullopt;
  return lines::trim(t.substr(1, close - 1));
}

// The value text of a `key = value` line for this bare key, without a trailing comment.
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  std::string_view t = lines::trim(line);
  if (!t.starts_with(key)) return std::nullopt;
  std::string_view rest = lines::trim_start(t.substr(key.size()));
  // Rejects longer keys sharing the prefix: for key "a", the line "ab = true" leaves "b = true",
  // which does not begin with "=".
  if (!rest.starts_with('=')) return std::nullopt;
  std::string_view value = rest.substr(1);
  if (std::size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
  return lines::trim(value);
}

// Asks the parser, so other spellings count too, such as a dotted "features.codex_hooks = true" at
// the top level. Text that does not parse answers false.
bool already_true(std::string_view text, std::string_view table, std::string_view key) {
  try {
    toml::table document = toml::parse(text);
    auto flag = document[table][key].value<bool>();
    return flag && *flag;
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text, const Markers& markers) {
  const auto all = lines::split_lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!is_start(all[i], markers)) continue;
    auto end = end_after(all, i, markers);
    // Looking further is pointless: with no end line from here to the end of the text, no later
    // start can have one.
    if (!end) return std::nullopt;
    return std::pair{i, *end};
  }
  return std::nullopt;
}

std::string strip_blocks(std::string_view text, const Markers& markers) {
  std::string current(text);
  // Line indexes are valid for one version of the text only, so the block is searched for anew
  // after each removal. Each round drops at least one line, so the loop ends.
  while (auto block = find_block(current, markers)) {
    const auto all = lines::split_lines(current);
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i < block->first || i > block->second) kept.push_back(all[i]);
    }
    current = lines::join_lines(kept, false);
    if (!current.empty() && !current.ends_with('\n')) current += '\n';
  }
  // One pass turns each separate group of three line ends into two, so long runs need several:
  // five become four, then three, then two.
  while (current.find("\n\n\n") != std::string::npos) {
    std::string shrunk;
    shrunk.reserve(current.size());
    std::size_t pos = 0;
    for (std::size_t found; (found = current.find("\n\n\n", pos)) != std::string::npos; pos = found + 3) {
      shrunk.append(current, pos, found - pos);
      shrunk += "\n\n";
    }
    shrunk.append(current, pos);
    current = std::move(shrunk);
  }
  return current;
}

std::optional<std::size_t> unpaired_start(std::string_view text, const Markers& markers) {
  std::optional<std::size_t> open;
  const auto all = lines::split_lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (is_start(all[i], markers)) {
      if (open) return open;
      open = i;
    } else if (open && is_end(all[i], markers)) {
      open.reset();
    }
  }
  return open;
}

std::optional<std::string> parse_error(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    // Copied into a string because the description belongs to the exception, which is gone after
    // the handler.
    return std::string(error.description());
  }
}

std::string append_block(std::string_view text, std::string_view block) {
  std::string out(lines::trim_end(text));
  if (!out.empty()) out += "\n\n";
  out += block;
  out += '\n';
  return out;
}

std::string encode_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ensure_flag(std::string_view text, std::string_view table, std::string_view key,
                        std::span<const Markers> managed) {
  if (already_true(text, table, key)) return std::string(text);
  const auto all = lines::split_lines(text);
  const auto inside = managed_lines(all, managed);
  const std::string flag_line = fmt::format("{} = true", key);

  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < all.size() && !header; ++i) {
    // A header inside a managed block is passed over: a flag put there would vanish when
    // strip_blocks removes the block.
    if (!inside[i] && table_header(all[i]) == table) header = i;
  }
  if (!header) {
    std::string out(lines::trim_end(text));
    if (!out.empty()) out += "\n\n";
    return out + fmt::format("[{}]\n{}\n", table, flag_line);
  }

  // Holds views into the text and later flag_line, so both must live until join_lines has built
  // the result.
  std::vector<std::string_view> edited(all.begin(), all.end());
  std::size_t insert_at = *header + 1;
  // The search for the key ends at the next table header or managed block, so a key of the same
  // name in a later table is left alone.
  for (std::size_t i = *header + 1; i < all.size() && !inside[i] && !table_header(all[i]); ++i) {
    auto value = key_value(all[i], key);
    if (!value) continue;
    // Reached with "true" when the parser could not confirm it, for instance because another part
    // of the text does not parse.
    if (*value == "true") return std::string(text);
    edited[i] = flag_line;
    return lines::join_lines(edited, true);
  }
  edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(insert_at), flag_line);
  return lines::join_lines(edited, true);
}

std::string ensure_codex_hooks(std::string_view text, std::span<const Markers> managed) {
  return ensure_flag(text, "features", "codex_hooks", managed);
}

}  // namespace quorvane::core::toml_block
