// The text forms of a log event: the UTC timestamp, the daily file's JSON line and the
// console's line, coloured or plain. Neither form ever fails or contains a line break of its own;
// text that is not valid UTF-8 is written with replacement characters.
#pragma once

#include <chrono>
#include <string>

#include "logging/log.h"

namespace quorvane::logging {

// RFC 3339 in UTC with six fractional digits, e.g. 2026-05-01T09:30:12.345678Z.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The UTC date as year-month-day, e.g. 2026-05-01.
std::string utc_date(std::chrono::system_clock::time_point time);

// One JSON object with "timestamp", "level", "fields" (the message and every field),
// "target", and inside a span "span" (the innermost) and "spans" (outermost first).
std::string json_line(const Record& record, std::chrono::system_clock::time_point time);

// Timestamp, level, active spans, target, message and fields, with terminal colour codes
// unless `colour` is false.
std::string console_line(const Record& record, std::chrono::system_clock::time_point time, bool colour = true);

// The same lines appended to `out`, so that a writer can fill one buffer without a string per
// line.
void append_json_line(std::string& out, const Record& record, std::chrono::system_clock::time_point time);
void append_console_line(std::string& out, const Record& record, std::chrono::system_clock::time_point time,
                         bool colour = true);

}  // namespace quorvane::logging
