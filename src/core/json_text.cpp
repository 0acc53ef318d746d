#include "core/json_text.h"

#include <cstdint>
#include <cstring>

namespace quorvane::core::json_text {

namespace {

// A hook's answer carries a few kilobytes of rendered context on every tool call: its texts are
// scanned eight bytes at a time, and only a word holding a byte to escape is walked byte by byte.
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Nonzero when a byte of `word` is zero (exact as a truth value).
constexpr uint64_t has_zero_byte(uint64_t word) { return (word - kEveryByte) & ~word & kHighBits; }

// For a word of ASCII bytes: nonzero when one of them is a control character, '"' or '\\'.
constexpr uint64_t needs_escape(uint64_t word) {
  return ((word - kEveryByte * 0x20) & ~word & kHighBits) | has_zero_byte(word ^ (kEveryByte * '"')) |
         has_zero_byte(word ^ (kEveryByte * '\\'));
}

}  // namespace

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (load_word(text.data() + i) & kHighBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

void append_ascii_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && !needs_escape(load_word(text.data() + i))) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - 1 - plain);
    plain = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace quorvane::core::json_text
