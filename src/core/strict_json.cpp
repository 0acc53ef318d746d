#include "core/strict_json.h"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quorvane::strict_json {

std::expected<nlohmann::json, std::string> parse_without_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  nlohmann::json::parser_callback_t track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) seen.emplace_back();
    if (event == Event::object_end && !seen.empty()) seen.pop_back();
    if (event == Event::key && !seen.empty() && !seen.back().insert(value.get<std::string>()).second && !duplicate) {
      duplicate = value.get<std::string>();
    }
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text, track);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return document;
}

}  // namespace quorvane::strict_json
