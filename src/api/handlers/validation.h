// Checks on request fields, each answering nothing or a BadRequest naming the field.
//
// Sizes count bytes of the UTF-8 text: a name 1..255 bytes, free text and hook actions and
// tool filters at most 50000, JSON text at most 100000 and one JSON value (empty allowed; a
// leading byte-order mark, and nesting deeper than core::strict_json::kMaxDepth, refused).
// Hook actions and tool filters refuse the first control character (below U+0020 except tab,
// or U+007F..U+009F) with its code point and byte offset. A trigger event must be one of the
// seven hook trigger events exactly. Nothing is logged; a handler stops at the first refusal.
#pragma once

#include <expected>
#include <string_view>

#include "api/errors.h"

namespace quorvane::api::handlers::validation {

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxTextBytes = 50000;
inline constexpr std::size_t kMaxJsonBytes = 100000;

using Validated = std::expected<void, errors::ApiError>;

Validated validate_name(std::string_view field, std::string_view value);
Validated validate_text(std::string_view field, std::string_view value);
Validated validate_json(std::string_view field, std::string_view value);
Validated validate_hook_action(std::string_view value);
Validated validate_tool_filter(std::string_view value);
Validated validate_trigger_event(std::string_view value);

}  // namespace quorvane::api::handlers::validation
