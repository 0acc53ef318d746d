// JSON text written directly, for answers whose strings are plain ASCII and whose shape is fixed:
// the generic serializer builds a value first, which costs more than the writing.
//
// is_ascii says whether every byte of `text` is below 0x80. append_ascii_string appends `text`
// (ASCII) as a JSON string, byte for byte what nlohmann::json's dump writes: the two-character
// escapes where JSON has them, \u00xx (lower-case hex) for the other control characters, the rest
// as is. A text with other bytes is the serializer's (it replaces invalid UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::core::json_text {

bool is_ascii(std::string_view text);
void append_ascii_string(std::string& out, std::string_view text);

}  // namespace quorvane::core::json_text
