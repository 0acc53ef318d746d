// Unicode helpers for texts compared by the context graph: lower-casing and white-space trim.
//
// to_lower applies the Unicode lower-case mapping to a UTF-8 text, including the one
// unconditional mapping to two characters (U+0130 to "i" and U+0307); the context-dependent
// final sigma is left to the plain mapping, which no ASCII comparison can tell apart. Bytes
// that are not valid UTF-8 are kept as they are. ASCII text takes a byte-wise path.
// trim removes characters of the Unicode White_Space property from both ends.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::context_engine::unicode_text {

std::string to_lower(std::string_view text);
std::string_view trim(std::string_view text);
bool is_white_space(char32_t code_point);

}  // namespace quorvane::context_engine::unicode_text
