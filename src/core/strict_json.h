// Parsing JSON text that other programs, earlier versions or any outside party wrote.
//
// Both readers refuse arrays and objects nested deeper than kMaxDepth ("nesting deeper than
// 128 levels"): parsing itself is not recursive, but copying, comparing and writing a value
// are, so a deep enough document would overflow the stack of whoever handles it next.
// parse_untrusted answers the document (a member repeated in one object keeps its last value,
// as the library does), or the parser's own message. parse_without_duplicates also refuses a
// member name given twice within one object at any depth (a parsed object would silently
// keep only the last), with "duplicate field `{}`" naming the first repeated member. A syntax
// refusal is the library's message without its "[json.exception…]" tag and without the "last
// read" excerpt, which would quote the text (perhaps a secret) back to whoever reads the refusal.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::core::strict_json {

inline constexpr std::size_t kMaxDepth = 128;

std::expected<nlohmann::json, std::string> parse_untrusted(std::string_view text);

std::expected<nlohmann::json, std::string> parse_without_duplicates(std::string_view text);

// parse_without_duplicates with the kind of refusal, for callers that answer each kind apart.
struct Refusal {
  enum class Kind { Syntax, Depth, Duplicate };
  Kind kind;
  std::string text;
};
std::expected<nlohmann::json, Refusal> parse_strict(std::string_view text);

// Whether the text is one JSON value nested at most kMaxDepth deep; builds nothing.
bool accept_untrusted(std::string_view text);

}  // namespace quorvane::core::strict_json
