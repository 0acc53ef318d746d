#include "db/json_record.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

namespace quorvane::db::json_record {

Result<nlohmann::json> parse_record_json(std::string_view text, std::initializer_list<std::string_view> record_keys) {
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> repeated;
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_record_key = std::find(record_keys.begin(), record_keys.end(), key) != record_keys.end();
      if (is_record_key && !seen.insert(key).second) repeated = key;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(QuorvaneError::serialization("not valid JSON"));
  if (repeated) return fail(QuorvaneError::serialization(fmt::format("duplicate field `{}`", *repeated)));
  return value;
}

}  // namespace quorvane::db::json_record
