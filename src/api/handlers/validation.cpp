#include "api/handlers/validation.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/strict_json.h"

namespace quorvane::api::handlers::validation {

namespace {

// In the order the refusal lists them.
constexpr std::array<std::string_view, 7> kTriggerEvents = {
    "session_start", "user_prompt_submit", "pre_tool_use",       "post_tool_use",
    "stop",          "pre_compact",        "pre_shell_execution"};

std::unexpected<errors::ApiError> refuse(std::string message) {
  return std::unexpected(errors::ApiError::bad_request(std::move(message)));
}

Validated within(std::string_view field, std::string_view value, std::size_t max_bytes) {
  if (value.size() > max_bytes) return refuse(fmt::format("{} exceeds maximum size of {} bytes", field, max_bytes));
  return {};
}

struct ControlCharacter {
  uint32_t code_point;
  std::size_t offset;
};

// The first control character: C0 except tab, DEL, and the C1 range U+0080..U+009F, which UTF-8
// writes as 0xC2 followed by 0x80..0x9F.
std::optional<ControlCharacter> first_control_character(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return ControlCharacter{byte, i};
    if (byte == 0xC2 && i + 1 < value.size()) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return ControlCharacter{next, i};
    }
  }
  return std::nullopt;
}

}  // namespace

Validated validate_name(std::string_view field, std::string_view value) {
  if (value.empty()) return refuse(fmt::format("{} must not be empty", field));
  return within(field, value, kMaxNameBytes);
}

Validated validate_text(std::string_view field, std::string_view value) { return within(field, value, kMaxTextBytes); }

Validated validate_json(std::string_view field, std::string_view value) {
  if (auto sized = within(field, value, kMaxJsonBytes); !sized) return sized;
  if (value.empty()) return {};
  // The JSON reader skips a leading byte-order mark, but most readers of the stored text refuse it.
  // Stored text nested deeper than the readers' limit would overflow the stack of whoever later
  // copies or writes it (the session digest renders the tech stack), so it is refused here.
  if (value.starts_with("\xEF\xBB\xBF") || !core::strict_json::accept_untrusted(value)) {
    return refuse(fmt::format("{} is not valid JSON", field));
  }
  return {};
}

Validated validate_hook_action(std::string_view value) {
  if (auto sized = within("action", value, kMaxTextBytes); !sized) return sized;
  if (auto found = first_control_character(value)) {
    return refuse(fmt::format("action contains control character (U+{:04X}) at byte {}; only tab is allowed",
                              found->code_point, found->offset));
  }
  return {};
}

Validated validate_tool_filter(std::string_view value) {
  if (auto sized = within("tool_filter", value, kMaxTextBytes); !sized) return sized;
  if (auto found = first_control_character(value)) {
    return refuse(
        fmt::format("tool_filter contains control character (U+{:04X}) at byte {}", found->code_point, found->offset));
  }
  return {};
}

Validated validate_trigger_event(std::string_view value) {
  for (auto event : kTriggerEvents) {
    if (value == event) return {};
  }
  return refuse(fmt::format("unknown trigger_event '{}' (allowed: {})", value, fmt::join(kTriggerEvents, ", ")));
}

}  // namespace quorvane::api::handlers::validation
