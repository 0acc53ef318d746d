// ASCII text helpers for protocol words, names and file contents that are ASCII by rule (header
// names and values, level names, scheme words, path pieces compared without case). Letters
// outside ASCII are left as they are; Unicode text goes through text/unicode_text.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane::core::ascii {

// The ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
// HTTP's optional white space around a header value.
inline constexpr std::string_view kHeaderSpace = " \t";

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Where `word` (lower case) stands in `text` without regard to case, or npos.
constexpr std::size_t ifind(std::string_view text, std::string_view word, std::size_t from = 0) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (iequals(text.substr(at, word.size()), word)) return at;
  }
  return std::string_view::npos;
}

// `text` without the characters of `chars` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view chars = kWhiteSpace) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace quorvane::core::ascii
