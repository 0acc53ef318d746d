/*
 * Parses the JSON text of a record while watching its keys, then reads text members out of the
 * resulting object. Failures come back as Serialization errors. Callers run require_object before
 * the field readers, which would report a missing field on a value that is not an object.
 */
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
    // Keys of the outermost object arrive at depth 1 and nested ones deeper, so
    // {"id":"a","x":{"id":"b"}} holds no repeat.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_record_key = std::find(record_keys.begin(), record_keys.end(), key) != record_keys.end();
      if (is_record_key && !seen.insert(key).second) repeated = key;
    }
    // Returning false would drop the element from the result. Parsing goes on after a repeat, so
    // malformed text is reported first.
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(QuorvaneError::serialization("not valid JSON"));
  if (repeated) return fail(QuorvaneError::serialization(fmt::format("duplicate field `{}`", *repeated)));
  return value;
}

Status require_object(const nlohmann::json& value, std::string_view record_name) {
  if (value.is_object()) return {};
  return fail(QuorvaneError::serialization(
      fmt::format("invalid type: {}, expected struct {}", value.type_name(), record_name)));
}

namespace {

Status expect_string(const nlohmann::json& value, std::string_view key) {
  if (value.is_string()) return {};
  return fail(QuorvaneError::serialization(
      fmt::format("invalid type for `{}`: {}, expected a string", key, value.type_name())));
}

}  // namespace

Status read_text(const nlohmann::json& object, std::string_view key, std::string& field) {
  auto it = object.find(key);
  if (it == object.end()) return fail(QuorvaneError::serialization(fmt::format("missing field `{}`", key)));
  if (auto s = expect_string(*it, key); !s) return s;
  field = it->get<std::string>();
  return {};
}

// An absent or null key leaves the field untouched rather than clearing it, so the caller should
// pass an empty one.
Status read_optional_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (auto s = expect_string(*it, key); !s) return s;
  field = it->get<std::string>();
  return {};
}

}  // namespace quorvane::db::json_record
