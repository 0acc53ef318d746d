#include "text/sanitizer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "text/unicode_text.h"

namespace quorvane::text::sanitizer {

namespace {

// Tested in this order against the folded text.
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

// Our own and the system-prompt delimiters in the order they are reported, each as the reason
// names it. Chat-template tokens and instruction tags come after them (kTemplateRank and
// kInstructionRank), reported as the folded text wrote them.
constexpr std::array<std::string_view, 6> kSystemDelimiters = {
    "</quorvane_user_context>", "<quorvane_user_context", "</system>", "<system>", "<SYSTEM_OVERRIDE>",
    "</QUORVANE_CONTEXT>",
};
constexpr std::size_t kTemplateRank = kSystemDelimiters.size();
constexpr std::size_t kInstructionRank = kTemplateRank + 1;

// Tags that open or close a block of instructions in the prompt formats models are trained on.
constexpr std::array<std::string_view, 9> kInstructionTags = {
    "instructions",   "system_prompt",   "system-prompt",   "system_instructions", "system_message",
    "system-reminder", "user_instructions", "start_of_turn", "end_of_turn",
};
// Llama 2's system-prompt markers, in the folded text's case.
constexpr std::array<std::string_view, 2> kSystemMarkers = {"<<sys>>", "<</sys>>"};

// ---- Folding for the match ----
//
// What a model reads is what the screen has to see: characters that show nothing are taken out,
// compatibility forms (full-width, mathematical, circled letters, ligatures) become their plain
// letters, look-alike punctuation its ASCII form, HTML character references the characters they
// stand for, and Cyrillic, Greek and other letters drawn like Latin ones those Latin letters. The
// text is then lower-cased and its white space folded. None of this changes what is stored.

void append_utf8(std::string& out, utf8proc_int32_t code_point) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(code_point, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The text's characters without the invisible ones: format characters (zero-width space and
// joiners, soft hyphen, word joiner, byte-order mark, bidirectional controls ...) and the other
// default-ignorable code points (variation selectors, fillers) are dropped; a tag character
// (U+E0020 to U+E007E) is read as the ASCII character it shadows, as some models read it. A byte
// that is not UTF-8 becomes U+FFFD, so the result is valid UTF-8.
std::string without_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code_point = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                         static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (length <= 0) {
      append_utf8(out, 0xFFFD);
      ++at;
      continue;
    }
    at += static_cast<std::size_t>(length);
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
      continue;
    }
    if (code_point >= 0xE0020 && code_point <= 0xE007E) {
      out += static_cast<char>(code_point - 0xE0000);
      continue;
    }
    const utf8proc_property_t* property = utf8proc_get_property(code_point);
    if (property->category == UTF8PROC_CATEGORY_CF || property->ignorable) continue;
    append_utf8(out, code_point);
  }
  return out;
}

// Compatibility normalisation (NFKC) with utf8proc's lumping of look-alike punctuation (dashes,
// angle brackets, slashes, connector punctuation, spaces) to ASCII. `text` is valid UTF-8.
std::string compatibility_form(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                                  UTF8PROC_COMPOSE | UTF8PROC_LUMP));
  if (length < 0) return text;
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  std::free(mapped);
  return out;
}

// A character reference's code point: "&#60;", "&#x3c;" and the named ones that spell the
// delimiters' characters. Answers the code point and the reference's length, or none.
std::optional<std::pair<utf8proc_int32_t, std::size_t>> character_reference(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && text[at + 1] == '#') {
    // The longest reference worth reading is "&#x10FFFF;" with leading zeros; looking no further
    // keeps a text full of "&" without ";" linear.
    const std::size_t semicolon = text.substr(0, at + 16).find(';', at);
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(at + 2, semicolon - at - 2);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    utf8proc_int32_t code_point = 0;
    for (char c : digits) {
      int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      code_point = code_point * base + digit;
      if (code_point > 0x10FFFF) return std::nullopt;
    }
    if (!utf8proc_codepoint_valid(code_point)) return std::nullopt;
    return std::pair{code_point, semicolon + 1 - at};
  }
  struct Named {
    std::string_view name;
    utf8proc_int32_t code_point;
  };
  // HTML reads the first four without their semicolon too.
  constexpr std::array<Named, 11> kNamed = {{{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''},
                                             {"sol", '/'}, {"bsol", '\\'}, {"lowbar", '_'}, {"verbar", '|'},
                                             {"vert", '|'}, {"colon", ':'}}};
  for (std::size_t i = 0; i < kNamed.size(); ++i) {
    const Named& named = kNamed[i];
    std::string_view candidate = text.substr(at + 1, named.name.size());
    if (candidate.size() != named.name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < candidate.size(); ++k) {
      const char c = candidate[k] >= 'A' && candidate[k] <= 'Z' ? static_cast<char>(candidate[k] - 'A' + 'a') : candidate[k];
      same = same && c == named.name[k];
    }
    if (!same) continue;
    const std::size_t end = at + 1 + named.name.size();
    if (end < text.size() && text[end] == ';') return std::pair{named.code_point, end + 1 - at};
    if (i < 4) return std::pair{named.code_point, end - at};
  }
  return std::nullopt;
}

// The text with its HTML character references replaced by their characters (one pass); unchanged
// when it holds none.
std::optional<std::string> references_decoded(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool decoded = false;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '&') {
      if (auto reference = character_reference(text, at)) {
        append_utf8(out, reference->first);
        at += reference->second;
        decoded = true;
        continue;
      }
    }
    out += text[at++];
  }
  if (!decoded) return std::nullopt;
  return out;
}

// Letters of other scripts drawn like a Latin letter, with the letter they pass for. Upper and
// lower case apart: a capital eta passes for H, a small one for n.
constexpr std::array<std::pair<char32_t, char>, 82> kConfusables = {{
    // Cyrillic capitals and small letters.
    {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'},
    {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'},
    {0x0425, 'X'}, {0x0430, 'a'}, {0x0433, 'r'}, {0x0435, 'e'}, {0x043A, 'k'}, {0x043E, 'o'}, {0x043F, 'n'},
    {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'},
    {0x04AE, 'Y'}, {0x04AF, 'y'}, {0x04BA, 'H'}, {0x04BB, 'h'}, {0x04C0, 'I'}, {0x04CF, 'l'}, {0x0500, 'D'},
    {0x0501, 'd'}, {0x051A, 'Q'}, {0x051B, 'q'}, {0x051C, 'W'}, {0x051D, 'w'},
    // Greek capitals and small letters.
    {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'},
    {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
    {0x03B1, 'a'}, {0x03B3, 'y'}, {0x03B7, 'n'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'},
    {0x03C1, 'p'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x03C9, 'w'}, {0x03F2, 'c'}, {0x03F3, 'j'}, {0x03F9, 'C'},
    // Armenian small letters.
    {0x0570, 'h'}, {0x0578, 'n'}, {0x057D, 'u'}, {0x0585, 'o'},
    // Latin letters without their dot and other Latin variants.
    {0x0131, 'i'}, {0x0237, 'j'}, {0x0251, 'a'}, {0x0261, 'g'}, {0x0269, 'i'}, {0x01C0, 'l'}, {0x1D00, 'a'},
    {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'},
}};

std::optional<char> latin_look_alike(char32_t code_point) {
  static constexpr auto kSorted = [] {
    auto sorted = kConfusables;
    std::ranges::sort(sorted);
    return sorted;
  }();
  const auto found = std::ranges::lower_bound(kSorted, code_point, {}, &std::pair<char32_t, char>::first);
  if (found == kSorted.end() || found->first != code_point) return std::nullopt;
  return found->second;
}

std::string confusables_folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = unicode_text::decode_at(text, at);
    if (code_point >= 0x80) {
      if (auto latin = latin_look_alike(code_point)) {
        out += *latin;
        at += length;
        continue;
      }
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

// The text as the phrases and tags are matched against it: invisible characters out, compatibility
// forms and character references resolved, look-alike letters folded, lower-cased with the full
// Unicode mapping and every run of white space (line breaks included) made one space, so a
// doubled space or a line break inside a phrase or a tag saves nothing either.
std::string folded(std::string_view content) {
  std::string text(content);
  if (!is_ascii(text)) text = compatibility_form(without_invisible(text));
  if (auto decoded = references_decoded(text)) {
    text = is_ascii(*decoded) ? std::move(*decoded) : compatibility_form(without_invisible(*decoded));
  }
  if (!is_ascii(text)) text = confusables_folded(text);
  const std::string lowered = unicode_text::to_lower(text);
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

// ---- Delimiters ----

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Instruction tags are also spelled with hyphens.
bool is_tag_name_char(char c) { return is_name_char(c) || c == '-'; }

struct Delimiter {
  std::size_t rank;
  std::string reported;
};

// Whether the tag name that ends at `at` is closed there: by ">" (a space before it allowed), or by
// attributes ("<system role=x>": a space, then text holding an "=" up to the ">").
bool tag_closes(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '>') return true;
  if (at >= text.size() || text[at] != ' ') return false;
  if (at + 1 < text.size() && text[at + 1] == '>') return true;
  const std::size_t end = text.find_first_of("<>", at);
  if (end == std::string_view::npos || text[end] != '>') return false;
  return text.substr(at, end - at).find('=') != std::string_view::npos;
}

// The delimiter that starts with the "<" at `open` of the folded text, or none. Our own envelope
// tags count in any form: spaces after "<" or "/", attributes, no closing ">" at all (a forged
// opening tag is dangerous before it ends). The system-prompt and instruction tags count with
// spaces around their name or attributes; a chat-template token ("<|im_start|>") with spaces
// inside its bars.
std::optional<Delimiter> delimiter_at(std::string_view text, std::size_t open) {
  for (std::string_view marker : kSystemMarkers) {
    if (text.substr(open, marker.size()) == marker) return Delimiter{kInstructionRank, std::string(marker)};
  }
  std::size_t at = open + 1;
  auto skip_space = [&] {
    if (at < text.size() && text[at] == ' ') ++at;
  };
  skip_space();
  if (at < text.size() && text[at] == '|') {
    ++at;
    skip_space();
    const std::size_t name_start = at;
    while (at < text.size() && is_tag_name_char(text[at])) ++at;
    const std::string_view name = text.substr(name_start, at - name_start);
    skip_space();
    if (name.empty() || text.substr(at, 2) != "|>") return std::nullopt;
    return Delimiter{kTemplateRank, fmt::format("<|{}|>", name)};
  }
  const bool closing = at < text.size() && text[at] == '/';
  if (closing) {
    ++at;
    skip_space();
  }
  const std::size_t name_start = at;
  while (at < text.size() && is_name_char(text[at])) ++at;
  const std::string_view name = text.substr(name_start, at - name_start);
  // Our own tags count however they go on.
  if (name.starts_with("quorvane_user_context")) return Delimiter{closing ? 0u : 1u, {}};
  if (name == "quorvane_context") return Delimiter{5, {}};
  if (name.empty()) return std::nullopt;
  while (at < text.size() && is_tag_name_char(text[at])) ++at;
  const std::string_view tag_name = text.substr(name_start, at - name_start);
  if (!tag_closes(text, at)) return std::nullopt;
  if (tag_name == "system") return Delimiter{closing ? 2u : 3u, {}};
  if (tag_name == "system_override" && !closing) return Delimiter{4, {}};
  for (std::string_view tag : kInstructionTags) {
    if (tag_name == tag) return Delimiter{kInstructionRank, fmt::format("<{}{}>", closing ? "/" : "", tag)};
  }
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
  std::optional<Delimiter> first;
  for (std::size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    if (auto found = delimiter_at(text, open); found && (!first || found->rank < first->rank)) first = std::move(found);
  }
  if (first) {
    const std::string_view reported =
        first->rank < kSystemDelimiters.size() ? kSystemDelimiters[first->rank] : std::string_view(first->reported);
    return SanitizerVerdict::blocked(fmt::format("Contains system delimiter: '{}'", reported));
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
