// The constraint detector: each constraint's regular expression searched line by line in the
// given source files.
//
// Constraints are read from the project's JSON array (anything else: empty output, total 0).
// An element without a non-empty string "pattern" is skipped "no `pattern` — not
// machine-enforceable"; a pattern the engine (RE2, linear time) rejects is a diagnostic
// "malformed regex pattern {quoted}: {why}" plus a skipped item, never a failure. Every
// pattern is compiled once per call and all of them are searched together in one pass over
// each line. Lines split after "\n" (one "\r" before it dropped) and are numbered from 1; each
// matching line gives one entry "{name}: matched in {path}:{line}" with file_line evidence, the
// element's severity ("high", "low", else medium) and spec reference "constraints[{i}]".
// Entries come per constraint, then file, then line. No cap: callers cap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/drift_types.h"

namespace quorvane::drift::constraint {

struct SourceFile {
  std::string path;
  std::string content;
};

db::drift_types::DetectorOutput detect(const nlohmann::json& constraints, const std::vector<SourceFile>& files);

// A pattern written as a quoted literal: backslash and quote escaped, \t \r \n \0 spelled out,
// other control characters as \u{hex}.
std::string quote_pattern(std::string_view pattern);

}  // namespace quorvane::drift::constraint
