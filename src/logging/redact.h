// Masking of values that look like secrets, applied by every log output and the crash-report
// client as a last defence (code must still never log a secret). Only token-shaped values are
// masked, so the system's own texts pass unchanged:
// - each run of 64 or more hexadecimal digits in any letter case (the shape of our tokens and
//   keys, as they may also appear upper-cased in a query string);
// - the credential after the word "bearer" (any letter case) when it looks like one: at least
//   16 characters of a bearer credential's alphabet, not all of them letters. "the old bearer
//   until next" stays as it is; "Bearer eyJhbGciOi.J9x-y" does not.
// A masked value becomes "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace quorvane::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text);

// Whether redact_secrets would mask anything in the text.
bool holds_secret(std::string_view text);

// Masks the text's secrets where it stands; a text without any is not copied.
void redact_in_place(std::string& text);

// Redacts every string inside a JSON value (object keys excepted), in place.
void redact_json(nlohmann::json& value);

// The event with its message, target, field values and span fields redacted.
Record redact_record(Record record);

}  // namespace quorvane::logging
