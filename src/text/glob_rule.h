// The glob rule of file mappings, the system's own: which files of a project a mapping ties to
// its context node. A pure function of two texts.
//
// glob_matches: both texts read a backslash as "/" and are split on "/" keeping empty segments; a
// whole segment "**" matches zero or more segments, a whole segment "*" exactly one non-empty
// segment, a segment without "*" must be equal byte for byte, and any other segment matches with
// each "*" standing for any run of characters within it. Nothing else is special (no "?", classes
// or braces), nothing is trimmed or case-folded, and the whole path must match. It works on views
// of the two texts without allocating, in time bounded by the product of their lengths (no
// exponential backtracking).
#pragma once

#include <string_view>

namespace quorvane::text::glob_rule {

bool glob_matches(std::string_view pattern, std::string_view path);
// One segment against another: "*" is any run of characters, everything else literal.
bool segment_glob_match_inner(std::string_view pattern_segment, std::string_view path_segment);

}  // namespace quorvane::text::glob_rule
