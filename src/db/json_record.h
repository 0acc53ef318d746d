// Reading one stored record from JSON text (snapshot documents), refusing repeated keys.
//
// A parsed JSON object keeps only the last of repeated keys, so repeats are caught while
// parsing: among the top-level object's keys, one of `record_keys` given twice fails with the
// Serialization error "duplicate field `{}`"; text that is not JSON fails with "not valid JSON".
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace quorvane::db::json_record {

Result<nlohmann::json> parse_record_json(std::string_view text, std::initializer_list<std::string_view> record_keys);

}  // namespace quorvane::db::json_record
