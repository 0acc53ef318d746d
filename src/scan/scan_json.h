// The JSON texts of scan findings.
//
// compact_json writes a value without white space, object members in byte order of their keys
// (the order nlohmann::json keeps), any invalid UTF-8 replaced. parse_json_bounded parses text
// that a repository holds: none when it does not parse or nests deeper than kMaxJsonDepth
// levels, so no later recursive walk of the value can run out of stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::scan {

inline constexpr std::size_t kMaxJsonDepth = 256;

std::string compact_json(const nlohmann::json& value);

std::optional<nlohmann::json> parse_json_bounded(std::string_view text);

}  // namespace quorvane::scan
