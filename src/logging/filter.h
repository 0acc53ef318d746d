// The log filter: which events, by target and level, reach the log outputs.
//
// Its text is read from SPDLOG_LEVEL in spdlog's syntax: directives separated by commas, each
// either a bare level or "target=level" ("*=level" and "=level" count as bare). A bare level
// applies to every target no other directive names (info when none is given); a named target
// also covers every target that begins with it, and the longest matching name decides. Levels:
// trace, debug, info, warn or warning, err or error, off, in any letter case. A text with an
// unknown level or without any directive does not parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quorvane::logging {

inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

class LogFilter {
 public:
  // The program's own code and the HTTP layer at info, the crash reporter and the rest at warn.
  static LogFilter defaults();
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's directives when it is set and parses, else the defaults.
  static LogFilter from_env();

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level enabled for any target; none when every target is off.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> most_verbose;  // none: off
  };
  std::vector<Directive> directives_;
  std::optional<Level> fallback_ = Level::Info;
};

}  // namespace quorvane::logging
