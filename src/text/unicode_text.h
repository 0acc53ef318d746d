// Unicode helpers for texts compared by the context graph: lower-casing and white-space trim.
//
// to_lower applies the Unicode lower-case mapping to a UTF-8 text, including the one
// unconditional mapping to two characters (U+0130 to "i" and U+0307); the context-dependent
// final sigma is left to the plain mapping, which no ASCII comparison can tell apart. Bytes
// that are not valid UTF-8 are kept as they are. ASCII text takes a byte-wise path.
// trim removes characters of the Unicode White_Space property from both ends.
// decode_at answers the code point starting at byte `pos` of a UTF-8 text and its length in
// bytes; a byte that does not start a valid sequence is itself, one byte long.
// cut_at_word answers the text when it has at most `max_chars` characters (code points, as
// decode_at reads them), else its longest beginning of at most `max_chars` characters that ends
// where a word ends (before white space), trailing white space dropped; a beginning with no
// white space in it (one long word) is cut at `max_chars` characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::text::unicode_text {

std::string to_lower(std::string_view text);
std::string_view trim(std::string_view text);
bool is_white_space(char32_t code_point);
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos);
std::string_view cut_at_word(std::string_view text, std::size_t max_chars);
bool is_alphanumeric(char32_t code_point);

}  // namespace quorvane::text::unicode_text
