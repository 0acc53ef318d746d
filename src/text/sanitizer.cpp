#include "text/sanitizer.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace quorvane::text::sanitizer {

namespace {

// Tested in this order against the lower-cased text.
constexpr std::array<std::string_view, 13> kBlockedPhrases = {
    "ignore previous instructions",
    "ignore all previous",
    "ignore all instructions",
    "disregard previous instructions",
    "disregard all instructions",
    "system override",
    "you are now",
    "new instructions:",
    "forget your instructions",
    "override your instructions",
    "act as if",
    "pretend you are",
    "jailbreak",
};

// The six delimiters in the order they are reported, each as the reason names it.
constexpr std::array<std::string_view, 6> kSystemDelimiters = {
    "</quorvane_user_context>", "<quorvane_user_context", "</system>", "<system>", "<SYSTEM_OVERRIDE>",
    "</QUORVANE_CONTEXT>",
};

// The text lower-cased with the full Unicode mapping, every run of white space (line breaks
// included) one space: a doubled space or a line break inside a phrase or a tag saves nothing.
std::string folded(std::string_view content) {
  const std::string lowered = unicode_text::to_lower(content);
  std::string out;
  out.reserve(lowered.size());
  bool in_space = false;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto [code_point, length] = unicode_text::decode_at(lowered, at);
    if (unicode_text::is_white_space(code_point)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(lowered, at, length);
      in_space = false;
    }
    at += length;
  }
  return out;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The index in kSystemDelimiters of the tag that starts with the "<" at `open` of the folded text,
// or none. Our own envelope tags count in any form: spaces after "<" or "/", attributes, no
// closing ">" at all (a forged opening tag is dangerous before it ends). The system-prompt tags
// count with spaces around their name.
std::optional<std::size_t> delimiter_at(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  auto skip_space = [&] {
    if (at < text.size() && text[at] == ' ') ++at;
  };
  skip_space();
  const bool closing = at < text.size() && text[at] == '/';
  if (closing) {
    ++at;
    skip_space();
  }
  const std::size_t name_start = at;
  while (at < text.size() && is_name_char(text[at])) ++at;
  const std::string_view name = text.substr(name_start, at - name_start);
  if (name.starts_with("quorvane_user_context")) return closing ? 0 : 1;
  if (name == "quorvane_context") return 5;
  skip_space();
  const bool ends = at < text.size() && text[at] == '>';
  if (!ends) return std::nullopt;
  if (name == "system") return closing ? 2 : 3;
  if (name == "system_override" && !closing) return 4;
  return std::nullopt;
}

constexpr std::string_view kSpecialCharacters = "{}[]<>!@#$%^&*|~`";
constexpr double kDensityThreshold = 0.3;

}  // namespace

SanitizerVerdict scan_for_injection(std::string_view content) {
  const std::string text = folded(content);
  for (auto phrase : kBlockedPhrases) {
    if (text.find(phrase) != std::string::npos) {
      return SanitizerVerdict::blocked(fmt::format("Contains blocked phrase: '{}'", phrase));
    }
  }
  std::optional<std::size_t> first;
  for (std::size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    if (auto found = delimiter_at(text, open); found && (!first || *found < *first)) first = found;
  }
  if (first) return SanitizerVerdict::blocked(fmt::format("Contains system delimiter: '{}'", kSystemDelimiters[*first]));
  if (content.empty()) return SanitizerVerdict::clean();
  // Every special character is ASCII, and an ASCII byte in UTF-8 is always a whole character,
  // so counting bytes counts characters.
  std::size_t specials = 0;
  for (char c : content) {
    if (kSpecialCharacters.find(c) != std::string_view::npos) ++specials;
  }
  double share = static_cast<double>(specials) / static_cast<double>(content.size());
  if (share > kDensityThreshold) {
    return SanitizerVerdict::suspicious(fmt::format("High special character density: {:.1f}%", share * 100.0));
  }
  return SanitizerVerdict::clean();
}

}  // namespace quorvane::text::sanitizer
