// Whether a dependency version listed in a manifest satisfies the version a project declares.
//
// pad completes a version to three parts: no "." gives ".0.0" appended, one "." gives ".0",
// more leave it as it is. versions_compatible(declared, listed), both trimmed: a declared
// source that is not a registry version ("workspace:", "git:", "github:", "file:", "path:",
// "http...") needs the listed text to be identical; "18.x" reads as "18.*"; a listed text that
// is no semantic version once padded falls back to text equality; a declared text with an
// operator, a space or a "*" is a requirement (comma-separated comparators with "=", ">", ">=",
// "<", "<=", "~", "^" or none, wildcards for minor and patch), and a pre-release version only
// satisfies it when some comparator names the same major.minor.patch with a pre-release of its
// own; any other declared text is an exact pin once padded (all of major, minor, patch,
// pre-release and build equal). Whatever does not parse compares as text.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::drift::version_compare {

std::string pad(std::string_view version);

bool versions_compatible(std::string_view declared, std::string_view listed);

}  // namespace quorvane::drift::version_compare
