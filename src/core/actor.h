// Who made a change: "user", "agent" or "system", with an optional free detail (for example
// the agent's name). Version events record both; requests name them in "X-Quorvane-Actor".
#pragma once

#include <string>

namespace quorvane {

struct Actor {
  std::string kind;    // "user", "agent" or "system"
  std::string detail;  // possibly empty
  bool operator==(const Actor&) const = default;
};

}  // namespace quorvane
