// The shared reading of a decision's forbidden dependency names, so the drift check and the
// enforcement counts agree on which decisions are machine-enforceable.
//
// parse_forbids takes a decision as JSON: its "forbids" member is either an array or a string
// holding JSON text of an array; the result is that array's string elements, as written, in
// order (other elements dropped). Anything else (no member, not an object, text that is not an
// array, null) gives an empty list.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::services::enforcement_coverage {

std::vector<std::string> parse_forbids(const nlohmann::json& decision);

}  // namespace quorvane::services::enforcement_coverage
