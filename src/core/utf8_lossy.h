// Bytes from outside read as UTF-8 text, never failing: every invalid sequence becomes U+FFFD.
//
// utf8_lossy replaces each maximal invalid subpart (the longest prefix of a sequence that could
// still have been valid, at least one byte) by one U+FFFD, as browsers decode. Utf8LossyDecoder
// does the same over text that arrives in pieces: a character whose bytes are split between two
// pieces is held back until the rest arrives, so it is not broken into replacements.
// count_code_points and first_code_points work on valid UTF-8 (what these functions produce).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::core::utf8 {

std::string utf8_lossy(std::string_view bytes);

class Utf8LossyDecoder {
 public:
  // The text of `bytes`, less a trailing incomplete character, which waits for the next piece.
  std::string feed(std::string_view bytes);
  // Bytes held back (at most three).
  std::size_t pending() const { return held_.size(); }

 private:
  std::string held_;
};

// The length of the complete, well-formed character that starts at `pos` (1 for ASCII), or 0
// when none starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos);

// Whether all of `bytes` is well-formed UTF-8: the characters valid_sequence_length accepts.
bool is_utf8(std::string_view bytes);

std::size_t count_code_points(std::string_view text);
// The first `count` characters of the text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace quorvane::core::utf8
