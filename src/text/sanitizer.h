// The prompt-injection scan of node content, run before any content is stored.
//
// scan_for_injection sorts a text into Clean, Suspicious (stored with a warning) or Blocked
// (refused). It is a pure function of the text and cannot fail. Phrases and tags are matched
// against a folded copy of the text, made to read as a model reads it: characters that show
// nothing are dropped (format characters such as the zero-width space, joiners, the soft hyphen
// and the byte-order mark, and the other default-ignorable code points), a tag character is read
// as the ASCII character it shadows, compatibility forms are normalised (NFKC: full-width,
// mathematical and circled letters become plain ones) with look-alike punctuation as ASCII
// (utf8proc's lumping: angle quotation marks as "<" and ">", dashes, slashes), HTML character
// references are resolved once ("&lt;", "&#x3c;"; "&lt" without its semicolon too), letters of
// other scripts drawn like Latin ones (Cyrillic, Greek, Armenian) become those Latin letters;
// then the full Unicode lower-case mapping, and every run of white space (line breaks included)
// made one space. The stored text is never changed by any of this.
//
// In order: the folded text is searched for thirteen instruction-override phrases (plain substring
// containment; the first phrase of the list found wins); then for the delimiters of the agent
// context envelope, of system prompts and of chat templates, the one earliest in this list
// reported: our own envelope tags in any form ("<quorvane_user_context" with or without
// attributes or a closing ">", any case, spaces after "<" or "/"; likewise "<quorvane_context" and
// its closing tag), the system-prompt tags "<system>", "</system>" and "<system_override>" with
// spaces around their name or attributes allowed; then a chat-template token ("<|im_start|>",
// "<|eot_id|>": any "<|name|>"); then the instruction tags "<instructions>", "<system_prompt>",
// "<system-prompt>", "<system_instructions>", "<system_message>", "<system-reminder>",
// "<user_instructions>", "<start_of_turn>", "<end_of_turn>" (opening or closing, as the system
// tags) and "<<SYS>>" / "<</SYS>>". Then, for a non-empty text, the share of the seventeen
// characters "{}[]<>!@#$%^&*|~`" among its UTF-8 bytes (of the text as written) above 0.3 makes it
// Suspicious. Reasons name the phrase or our own and the system delimiters as listed, whatever
// form the text gave them; a chat-template token or an instruction tag as the folded text has it.
//
// What it does not do: it matches a fixed list, so the same request in other words (a paraphrase,
// another language) passes; see the README's security section.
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
