#include "integrations/digest_format.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/lines.h"
#include "ingest/constraint_list.h"
#include "ingest/tech_stack_list.h"

namespace quorvane::integrations::digest_format {

namespace {

constexpr std::string_view kNoneSpecified = "_None specified._\n";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the character starting at `at`.
std::size_t char_length(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end - at;
}

std::string_view first_raw_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return core::lines::trim(line);
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < limit && at < text.size(); ++kept) at += char_length(text, at);
  if (at >= text.size()) return std::string(text);
  return fmt::format("{}\u2026", text.substr(0, at));
}

std::string first_line(std::string_view text, std::size_t limit) { return truncate(first_raw_line(text), limit); }

std::string first_sentence(std::string_view text, std::size_t limit) {
  std::string_view line = first_raw_line(text);
  for (std::size_t dot = line.find('.'); dot != std::string_view::npos; dot = line.find('.', dot + 1)) {
    if (dot + 1 >= line.size()) break;
    std::string_view next = line.substr(dot + 1, char_length(line, dot + 1));
    if (core::lines::trim(next).empty()) {
      line = line.substr(0, dot + 1);
      break;
    }
  }
  return truncate(line, limit);
}

std::string render_tech_stack(std::string_view tech_stack_json) {
  std::string out = ingest::tech_stack_list::entry_lines(tech_stack_json);
  return out.empty() ? std::string(kNoneSpecified) : out;
}

std::string render_constraints(std::string_view constraints_json) {
  std::string out;
  for (const auto& text : ingest::constraint_list::parse_constraints(constraints_json)) out += fmt::format("- {}\n", text);
  return out.empty() ? std::string(kNoneSpecified) : out;
}

}  // namespace quorvane::integrations::digest_format
