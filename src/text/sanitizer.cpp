#include "text/sanitizer.h"

#include <array>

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

// Tested in this order against the text as given, case included.
constexpr std::array<std::string_view, 6> kSystemDelimiters = {
    "</quorvane_user_context>", "<quorvane_user_context", "</system>", "<system>", "<SYSTEM_OVERRIDE>",
    "</QUORVANE_CONTEXT>",
};

constexpr std::string_view kSpecialCharacters = "{}[]<>!@#$%^&*|~`";
constexpr double kDensityThreshold = 0.3;

}  // namespace

SanitizerVerdict scan_for_injection(std::string_view content) {
  const std::string lowered = unicode_text::to_lower(content);
  for (auto phrase : kBlockedPhrases) {
    if (lowered.find(phrase) != std::string::npos) {
      return SanitizerVerdict::blocked(fmt::format("Contains blocked phrase: '{}'", phrase));
    }
  }
  for (auto delimiter : kSystemDelimiters) {
    if (content.find(delimiter) != std::string_view::npos) {
      return SanitizerVerdict::blocked(fmt::format("Contains system delimiter: '{}'", delimiter));
    }
  }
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
