// Parsing JSON text that other programs or earlier versions wrote, refusing a member name given
// twice within one object at any depth (a parsed object would silently keep only the last).
//
// parse_without_duplicates answers the document, or the parser's own message, or "duplicate
// field `{}`" naming the first repeated member.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::strict_json {

std::expected<nlohmann::json, std::string> parse_without_duplicates(std::string_view text);

}  // namespace quorvane::strict_json
