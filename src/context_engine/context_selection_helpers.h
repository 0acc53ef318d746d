// Text helpers of the context selection: the words of an intent and the age of a timestamp.
//
// extract_tokens lower-cases the text (full Unicode mapping), splits it at Unicode white space
// and ASCII punctuation (hyphen, underscore, full stop and slash included), keeps pieces longer
// than two bytes that are not stop words, in text order, repeats kept.
// days_since reads the date part of a timestamp (trailing "Z"s dropped, the text before the
// first "T"; three "-"-separated numbers, a "+" allowed, and a "-" on the year) and answers
// whole days from it to today, 0 for a future date, 30 for a text it cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::context_engine::context_selection_helpers {

inline constexpr uint32_t kUnreadableAgeDays = 30;

std::vector<std::string> extract_tokens(std::string_view text);
bool is_stop_word(std::string_view word);

// Days since 1970-01-01 of a proleptic Gregorian date; month and day are used as given.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// Today's day number from the system clock (0 before the epoch).
int64_t today_day_number();

uint32_t days_since(std::string_view timestamp);
// The same against a given day number, for callers with their own clock.
uint32_t days_since(std::string_view timestamp, int64_t today);

}  // namespace quorvane::context_engine::context_selection_helpers
