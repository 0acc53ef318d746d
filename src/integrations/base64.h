// Standard base64 (with padding) for the application's own records of file bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::integrations::base64 {

std::string encode(std::string_view bytes);
// None when the text is not base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace quorvane::integrations::base64
