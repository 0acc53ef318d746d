// Finding the user's own entries in a JSON hook file that run a command the application is
// about to install, so an install does not write two hooks that run the same thing.
//
// detect_command_conflicts parses the file text (text that is not JSON has no conflicts: the
// emitter reports it) and scans the event arrays under a "hooks" object first, then the
// document's other top-level arrays, each in ascending key order. In an event array, an entry
// marked `_quorvane: true` is ours and skipped whole; an object whose "hooks" member is an array
// offers each inner element as a candidate, anything else is itself the candidate. A candidate
// with a string "command" that normalises to a managed command gives "{event}: {command as
// written}", once. normalise_command removes one leading pair of double quotes (after leading
// white space) so `"/bin/x" a` and `/bin/x a` match; otherwise the text is compared as it is.
// Nothing here fails, reads files or logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::hook_install::conflicts {

std::string normalise_command(std::string_view raw);

void check_command(std::string_view event, const nlohmann::json& candidate,
                   const std::vector<std::string>& managed_normalised, std::vector<std::string>& out);

void scan_event_array(std::string_view event, const nlohmann::json& entries,
                      const std::vector<std::string>& managed_normalised, std::vector<std::string>& out);

std::vector<std::string> detect_command_conflicts(std::string_view existing, const std::vector<std::string>& managed);

}  // namespace quorvane::hook_install::conflicts
