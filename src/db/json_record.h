// Reading one stored record from JSON text (snapshot documents), refusing repeated keys.
//
// A parsed JSON object keeps only the last of repeated keys, so repeats are caught while
// parsing: among the top-level object's keys, one of `record_keys` given twice fails with the
// Serialization error "duplicate field `{}`"; text that is not JSON fails with "not valid JSON".
//
// The field readers fill one member of a record from a parsed object: a missing key fails with
// "missing field `{}`", a value of another type with "invalid type for `{}`: {}, expected a
// string"; an optional text is left empty when its key is absent or null. require_object
// refuses anything but an object with "invalid type: {}, expected struct {}".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvane::db::json_record {

Result<nlohmann::json> parse_record_json(std::string_view text, std::initializer_list<std::string_view> record_keys);

Status require_object(const nlohmann::json& value, std::string_view record_name);
Status read_text(const nlohmann::json& object, std::string_view key, std::string& field);
Status read_optional_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& field);

}  // namespace quorvane::db::json_record
