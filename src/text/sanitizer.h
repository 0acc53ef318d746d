// The prompt-injection scan of node content, run before any content is stored.
//
// scan_for_injection sorts a text into Clean, Suspicious (stored with a warning) or Blocked
// (refused). It is a pure function of the text and cannot fail. The text is first folded: the full
// Unicode lower-case mapping, and every run of white space (line breaks included) made one space.
// In order: the folded text is searched for thirteen instruction-override phrases (plain substring
// containment; the first phrase of the list found wins); then for six delimiters of the agent
// context envelope and of system prompts, the one earliest in the list reported: our own envelope
// tags in any form ("<quorvane_user_context" with or without attributes or a closing ">", any case,
// spaces after "<" or "/"; likewise "<quorvane_context" and its closing tag), the system-prompt tags "<system>",
// "</system>" and "<system_override>" with spaces around their name allowed; then, for a
// non-empty text, the share of the seventeen characters "{}[]<>!@#$%^&*|~`" among its UTF-8 bytes
// above 0.3 makes it Suspicious. Reasons name the phrase or the delimiter as listed, whatever
// form the text gave it.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::text::sanitizer {

struct SanitizerVerdict {
  enum class Kind { Clean, Suspicious, Blocked };
  Kind kind = Kind::Clean;
  // Empty for Clean. "Contains blocked phrase: '{}'", "Contains system delimiter: '{}'" or
  // "High special character density: {:.1}%".
  std::string reason;

  static SanitizerVerdict clean() { return {}; }
  static SanitizerVerdict suspicious(std::string reason) { return {Kind::Suspicious, std::move(reason)}; }
  static SanitizerVerdict blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }

  bool operator==(const SanitizerVerdict&) const = default;
};

SanitizerVerdict scan_for_injection(std::string_view content);

}  // namespace quorvane::text::sanitizer
