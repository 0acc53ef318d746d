// The prompt-injection scan of node content, run before any content is stored.
//
// scan_for_injection sorts a text into Clean, Suspicious (stored with a warning) or Blocked
// (refused). It is a pure function of the text and cannot fail. In order: the text, lower-cased
// with the full Unicode mapping, is searched for thirteen instruction-override phrases (plain
// substring containment; the first phrase of the list found wins); the text itself is searched
// for six delimiters of the agent context envelope and of system prompts, case-sensitively;
// then, for a non-empty text, the share of the seventeen characters "{}[]<>!@#$%^&*|~`" among
// its UTF-8 bytes above 0.3 makes it Suspicious.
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
