// Masking of values that look like secrets, applied by every log output and the crash-report
// client as a last defence (code must still never log a secret): each run of 64 or more
// lowercase hexadecimal digits (the shape of our tokens and keys) and the credential after
// "Bearer " (any letter case) become "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace quorvane::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text);

// Redacts every string inside a JSON value (object keys excepted), in place.
void redact_json(nlohmann::json& value);

// The event with its message, target, field values and span fields redacted.
Record redact_record(Record record);

}  // namespace quorvane::logging
