#include "core/utf8_lossy.h"

#include <cstdint>
#include <cstring>

namespace quorvane::core::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How a byte sequence starting at `pos` reads: `length` bytes of a complete valid character, or
// `valid_prefix` bytes that are a proper start of one (0 for a byte that starts nothing valid).
struct Scan {
  std::size_t length = 0;
  std::size_t valid_prefix = 0;
  bool truncated = false;  // the valid prefix runs to the end of the input
};

Scan scan(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {1, 1, false};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0, false};
  }
  std::size_t have = 1;
  while (have < need) {
    if (pos + have >= bytes.size()) return {0, have, true};
    const auto next = static_cast<unsigned char>(bytes[pos + have]);
    const unsigned char min = have == 1 ? low : 0x80;
    const unsigned char max = have == 1 ? high : 0xBF;
    if (next < min || next > max) return {0, have, false};
    ++have;
  }
  return {need, need, false};
}

// Decodes `bytes`; when `hold_tail` is set, a valid but incomplete character at the very end is
// left out and its start position returned (else bytes.size()).
std::size_t decode_into(std::string_view bytes, std::string& out, bool hold_tail) {
  out.reserve(out.size() + bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII are copied in one go.
    std::size_t ascii = pos;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > pos) {
      out.append(bytes.substr(pos, ascii - pos));
      pos = ascii;
      continue;
    }
    Scan s = scan(bytes, pos);
    if (s.length > 0) {
      out.append(bytes.substr(pos, s.length));
      pos += s.length;
    } else if (s.truncated && hold_tail) {
      return pos;
    } else {
      out.append(kReplacement);
      pos += s.valid_prefix > 0 ? s.valid_prefix : 1;
    }
  }
  return bytes.size();
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  decode_into(bytes, out, false);
  return out;
}

std::string Utf8LossyDecoder::feed(std::string_view bytes) {
  std::string out;
  if (!held_.empty()) {
    // Rare: a character was split between pieces. The held bytes (at most three) go first.
    std::string whole = std::move(held_);
    whole.append(bytes);
    held_.clear();
    std::size_t end = decode_into(whole, out, true);
    held_ = whole.substr(end);
    return out;
  }
  std::size_t end = decode_into(bytes, out, true);
  held_.assign(bytes.substr(end));
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos) { return scan(bytes, pos).length; }

bool is_utf8(std::string_view bytes) {
  // Text is mostly ASCII: skip it eight bytes at a time and decode only the rest.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (bytes.size() - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    }
    const std::size_t length = scan(bytes, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace quorvane::core::utf8
