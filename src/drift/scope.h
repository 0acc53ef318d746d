// The scope detector: changed paths that fall under a non-goal's path globs.
//
// Non-goals are read from the project's JSON array (anything else: empty output, total 0). An
// object names itself by "non_goal" and carries "path_globs", an array of glob strings (taken
// as they are) or one string of comma-separated globs (parse_glob_strings: trimmed, empty
// pieces dropped); a plain string is prose only. No globs, only malformed globs or a set that
// cannot be built make the item a skipped one; each malformed glob is a diagnostic. A changed
// path (one leading "./" removed for matching) under any glob gives one high entry "scope
// violation: '{path}' touches non-goal '{name}'" with file evidence and "non_goals[{i}]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/drift_types.h"

namespace quorvane::drift::scope {

std::vector<std::string> parse_glob_strings(std::string_view text);

db::drift_types::DetectorOutput detect(const nlohmann::json& non_goals, const std::vector<std::string>& changed_paths);

// The path as globs see it: one leading "./" removed.
std::string_view strip_dot_slash(std::string_view path);

}  // namespace quorvane::drift::scope
