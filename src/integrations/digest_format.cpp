#include "integrations/digest_format.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/lines.h"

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
  return lines::trim(line);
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
    if (lines::trim(next).empty()) {
      line = line.substr(0, dot + 1);
      break;
    }
  }
  return truncate(line, limit);
}

std::string render_tech_stack(std::string_view tech_stack_json) {
  nlohmann::json stack = nlohmann::json::parse(tech_stack_json, nullptr, false);
  if (stack.is_discarded() || !stack.is_object() || stack.empty()) return std::string(kNoneSpecified);
  std::string out;
  for (const auto& [key, value] : stack.items()) {
    std::string item;
    auto choice = value.is_object() ? value.find("choice") : value.end();
    if (value.is_object() && choice != value.end() && choice->is_string()) {
      item = choice->get<std::string>();
      auto version = value.find("version");
      if (version != value.end() && version->is_string() && !version->get_ref<const std::string&>().empty()) {
        item += " " + version->get<std::string>();
      }
    } else if (value.is_string()) {
      item = value.get<std::string>();
    } else {
      item = value.dump();
    }
    out += fmt::format("- **{}**: {}\n", key, item);
  }
  return out;
}

std::string render_constraints(std::string_view constraints_json) {
  nlohmann::json constraints = nlohmann::json::parse(constraints_json, nullptr, false);
  if (constraints.is_discarded() || !constraints.is_array()) return std::string(kNoneSpecified);
  std::string out;
  for (const auto& element : constraints) {
    if (element.is_string()) out += fmt::format("- {}\n", element.get<std::string>());
  }
  return out.empty() ? std::string(kNoneSpecified) : out;
}

}  // namespace quorvane::integrations::digest_format
