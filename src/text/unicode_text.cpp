/*
 * Reads and cuts UTF-8 text without ever failing on bad bytes: an invalid byte counts as one
 * character, is copied unchanged by lower-casing and stops a trim. Two decoders serve this. The
 * private one wraps utf8proc and reports an invalid sequence as -1, which lower-casing and
 * trimming act on; decode_at works on the bits itself and hands back the raw byte instead.
 * Trimming and cutting return views into the caller's text, so that text must outlive the result.
 */
#include "text/unicode_text.h"
#include "core/unicode_space.h"

#include <algorithm>

#include <utf8proc.h>

namespace quorvane::text::unicode_text {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Four bytes are the longest UTF-8 form of a code point, so the buffer fits whatever utf8proc
// writes.
void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buffer[4];
  auto n = utf8proc_encode_char(cp, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Decodes the character at `pos`; on an invalid sequence yields -1 and a length of 1.
utf8proc_int32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // utf8proc answers a negative code for a bad sequence and 0 for empty input; the length of 1
  // lets a caller step over the bad byte and go on.
  if (n <= 0) {
    length = 1;
    return -1;
  }
  length = static_cast<std::size_t>(n);
  return cp;
}

// The length of the character ending at `end` when it is valid, else 0.
std::size_t last_char_length(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes (10xxxxxx) to a lead byte, at most four bytes. For C3 A9
  // with `end` 2 it stops at 0, and decoding gives length 2.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t length = 0;
  // The decoded character must end exactly at `end`: in "a" followed by a stray 0x80 the walk
  // lands on "a", whose length 1 does not reach 2, so the answer is 0.
  if (decode(text, start, length) < 0 || start + length != end) return 0;
  return length;
}

}  // namespace

bool is_white_space(char32_t cp) { return core::is_unicode_white_space(cp); }

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    auto cp = decode(text, pos, length);
    if (cp < 0) {
      out.push_back(text[pos]);
    } else if (cp == 0x130) {
      out.append("i\xCC\x87");  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two characters
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
    pos += length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    auto cp = decode(text, begin, length);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = last_char_length(text, end);
    // An invalid last byte is content, not white space, so trimming stops there.
    if (length == 0) break;
    std::size_t unused = 0;
    auto cp = decode(text, end - length, unused);
    if (!is_white_space(static_cast<char32_t>(cp))) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

// requires: `pos` is less than text.size(), as the lead byte is read unchecked.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte, or a sequence cut off by the end of the text, is answered as the
  // single byte.
  if (len == 0 || pos + len > text.size()) return {lead, 1};
  // The lead byte gives its payload bits and each continuation byte six more: E2 82 AC starts as
  // 2, becomes 0x82, then 0x20AC.
  char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next >> 6) != 0x2) return {lead, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, len};
}

std::string_view cut_at_word(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  std::size_t word_end = std::string_view::npos;  // where the last white space after a word starts
  bool in_word = false;
  for (std::size_t chars = 0; at < text.size() && chars < max_chars; ++chars) {
    auto [code_point, length] = decode_at(text, at);
    const bool space = is_white_space(code_point);
    // Only the first white space after a word is noted. In "one two three" with `max_chars` 9,
    // `word_end` goes from 3 to 7 and the result is "one two".
    if (space && in_word) word_end = at;
    in_word = !space;
    at += length;
  }
  if (at >= text.size()) return text;
  // The character after the cut: white space means the cut already ends a word.
  if (is_white_space(decode_at(text, at).first) && in_word) word_end = at;
  if (word_end == std::string_view::npos) return text.substr(0, at);
  std::string_view kept = text.substr(0, word_end);
  while (!kept.empty()) {
    // An invalid byte is one character, and never white space.
    const std::size_t last = std::max<std::size_t>(1, last_char_length(kept, kept.size()));
    if (!is_white_space(decode_at(kept, kept.size() - last).first)) break;
    kept.remove_suffix(last);
  }
  return kept;
}

bool is_alphanumeric(char32_t code_point) {
  // decode_at can give values up to 0x1FFFFF from a four-byte form, and a larger char32_t could
  // turn negative in the cast below.
  if (code_point > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane::text::unicode_text
