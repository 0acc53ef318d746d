/*
 * Decodes in a single left-to-right pass that never rereads its own output, so "%2541" becomes
 * "%41", not "A".
 */
#include "text/percent.h"

namespace quorvane::text::percent {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative because 0 is a digit's value; decode tests for >= 0.
  return -1;
}

}  // namespace

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a "/".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // The loop's ++i steps past the third character.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvane::text::percent
