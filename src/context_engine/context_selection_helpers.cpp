/*
 * Turns free text into search words and a stored timestamp into an age in whole days, keeping no
 * state between calls. Text is lowered once, then walked code point by code point, and each piece
 * meets the length and stop-word checks when a separator or the end closes it. A timestamp passes
 * through splitting, strict number parsing and calendar arithmetic; a text that fails to split or
 * parse gives a fixed fallback age instead of an error. The clock is read in one place, so the age
 * calculation can be repeated against a given day.
 */
#include "context_engine/context_selection_helpers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include "text/unicode_text.h"

namespace quorvane::context_engine::context_selection_helpers {

namespace {

// Matching is byte for byte, so a word must be lower-cased before it is looked up. The size must
// equal the number of entries: a larger one would leave empty views at the end, and the empty word
// would then count as a stop word.
constexpr std::array<std::string_view, 121> kStopWords = {
    "a",       "an",      "the",     "is",      "are",     "was",     "were",    "be",      "been",   "being",
    "have",    "has",     "had",     "do",      "does",    "did",     "will",    "would",   "could",  "should",
    "may",     "might",   "shall",   "can",     "need",    "dare",    "ought",   "used",    "to",     "of",
    "in",      "for",     "on",      "with",    "at",      "by",      "from",    "as",      "into",   "through",
    "during",  "before",  "after",   "above",   "below",   "between", "out",     "off",     "over",   "under",
    "again",   "further", "then",    "once",    "here",    "there",   "when",    "where",   "why",    "how",
    "all",     "both",    "each",    "few",     "more",    "most",    "other",   "some",    "such",   "no",
    "nor",     "not",     "only",    "own",     "same",    "so",      "than",    "too",     "very",   "just",
    "because", "but",     "and",     "or",      "if",      "while",   "about",   "up",      "down",   "i",
    "me",      "my",      "we",      "our",     "you",     "your",    "he",      "him",     "she",    "her",
    "it",      "its",     "they",    "them",    "their",   "what",    "which",   "who",     "this",   "that",
    "these",   "those",   "am",      "let",     "lets",    "want",    "work",    "working", "thing",  "things",
    "something"};

bool is_ascii_punctuation(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

// Decimal digits with an optional leading "+" (and "-" when allowed); none for anything else.
template <typename T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Checked before from_chars, which would stop quietly after the digits of "12abc" and accept a
  // second sign in "+-5".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  if (negative) {
    // Parse with the sign so the most negative value still fits.
    std::string signed_text = "-" + std::string(text);
    auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so a failure here means overflow, such as "4294967296" for a
  // uint32_t.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::vector<std::string> extract_tokens(std::string_view text) {
  const std::string lowered = text::unicode_text::to_lower(text);
  std::vector<std::string> tokens;
  std::string piece;
  auto flush = [&] {
    // The length is in bytes, not characters: "db" is dropped, while a single three-byte character
    // is kept.
    if (piece.size() > 2 && !is_stop_word(piece)) tokens.push_back(piece);
    piece.clear();
  };
  for (std::size_t pos = 0; pos < lowered.size();) {
    auto [cp, len] = text::unicode_text::decode_at(lowered, pos);
    if (text::unicode_text::is_white_space(cp) || is_ascii_punctuation(cp)) {
      flush();
    } else {
      piece.append(lowered, pos, len);
    }
    pos += len;
  }
  // The last word has no separator after it; without this call "fix login" would lose "login".
  flush();
  return tokens;
}

// Counts years from March, so a leap day falls at the end of its year. For 1970-01-01, y is 1969,
// era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Wide arithmetic: years and days come from stored text and may be far out of range.
  __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too, which keeps yoe within 0 to 399: y = -1 gives era -1 and
  // yoe 399.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 mp = month > 2 ? static_cast<__int128>(month) - 3 : static_cast<__int128>(month) + 9;
  // A day past the month's end carries over, so 2024-02-30 gives the same number as 2024-03-01.
  const __int128 doy = (153 * mp + 2) / 5 + static_cast<__int128>(day) - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const __int128 days = era * 146097 + doe - 719468;
  constexpr auto lo = std::numeric_limits<int64_t>::min();
  constexpr auto hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(days < lo ? lo : days > hi ? hi : days);
}

int64_t today_day_number() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Days change at midnight UTC, not local time.
  return seconds < 0 ? 0 : seconds / 86400;
}

uint32_t days_since(std::string_view timestamp) { return days_since(timestamp, today_day_number()); }

uint32_t days_since(std::string_view timestamp, int64_t today) {
  while (!timestamp.empty() && timestamp.back() == 'Z') timestamp.remove_suffix(1);
  const auto date = timestamp.substr(0, timestamp.find('T'));
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = date.find('-', start);
    // Tested before the write below, so a fourth piece returns instead of running past the array.
    if (count == parts.size()) return kUnreadableAgeDays;
    parts[count++] = date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return kUnreadableAgeDays;
  // A year with a leading "-" would split at its sign: "-2024-01-01" has four pieces and reads
  // as unreadable, as the split rule says.
  auto year = parse_number<int64_t>(parts[0], true);
  auto month = parse_number<uint32_t>(parts[1], false);
  auto day = parse_number<uint32_t>(parts[2], false);
  if (!year || !month || !day) return kUnreadableAgeDays;
  // Subtracted in 128 bits because the date's day number may be clamped to the lowest int64_t,
  // where a 64-bit subtraction could overflow.
  const __int128 age = static_cast<__int128>(today) - days_from_civil(*year, *month, *day);
  if (age <= 0) return 0;
  return age > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(age);
}

}  // namespace quorvane::context_engine::context_selection_helpers
