/*
 * Parses a hook file's text and collects the user entries whose command equals one of the managed
 * commands. Control runs from detect_command_conflicts through scan_event_array to check_command,
 * and all three append to one output vector, so the results keep the order of the walk. Both sides
 * of the comparison pass through normalise_command, the managed side once before the walk starts.
 */
#include "hook_install/conflicts.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/lines.h"

namespace quorvane::hook_install::conflicts {

using nlohmann::json;

namespace {

// The type test comes before get<bool>(), which throws on a value of another type. A marker such
// as "true" or 1 therefore leaves the entry counted as the user's.
bool is_managed(const json& entry) {
  if (!entry.is_object()) return false;
  auto marker = entry.find("_quorvane");
  return marker != entry.end() && marker->is_boolean() && marker->get<bool>();
}

}  // namespace

// For `"/bin/x" a` the closing quote is at index 7, so characters 1 to 6 and then ` a` are joined
// into `/bin/x a`.
std::string normalise_command(std::string_view raw) {
  std::string_view rest = core::lines::trim_start(raw);
  if (rest.starts_with('"')) {
    std::size_t close = rest.find('"', 1);
    if (close != std::string_view::npos) {
      std::string out(rest.substr(1, close - 1));
      out.append(rest.substr(close + 1));
      return out;
    }
  }
  // Without a complete leading pair the raw text comes back with its leading white space, so `
  // /bin/x` does not equal `/bin/x`.
  return std::string(raw);
}

// Expects managed_normalised to have been through normalise_command already. It reports the text
// as written, so the user can find it in the file.
void check_command(std::string_view event, const json& candidate, const std::vector<std::string>& managed_normalised,
                   std::vector<std::string>& out) {
  if (!candidate.is_object()) return;
  auto command = candidate.find("command");
  if (command == candidate.end() || !command->is_string()) return;
  const std::string& written = command->get_ref<const std::string&>();
  const std::string normalised = normalise_command(written);
  if (std::find(managed_normalised.begin(), managed_normalised.end(), normalised) != managed_normalised.end()) {
    out.push_back(fmt::format("{}: {}", event, written));
  }
}

void scan_event_array(std::string_view event, const json& entries, const std::vector<std::string>& managed_normalised,
                      std::vector<std::string>& out) {
  for (const auto& entry : entries) {
    if (is_managed(entry)) continue;
    if (entry.is_object()) {
      auto inner = entry.find("hooks");
      if (inner != entry.end() && inner->is_array()) {
        for (const auto& candidate : *inner) check_command(event, candidate, managed_normalised, out);
        // A group's own "command" is not looked at once it has an inner array, even an empty one.
        continue;
      }
    }
    check_command(event, entry, managed_normalised, out);
  }
}

std::vector<std::string> detect_command_conflicts(std::string_view existing, const std::vector<std::string>& managed) {
  std::vector<std::string> out;
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an empty result.
  json document = json::parse(existing, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return out;
  std::vector<std::string> normalised;
  normalised.reserve(managed.size());
  for (const auto& command : managed) normalised.push_back(normalise_command(command));

  if (auto hooks = document.find("hooks"); hooks != document.end() && hooks->is_object()) {
    for (const auto& [event, value] : hooks->items()) {
      if (value.is_array()) scan_event_array(event, value, normalised, out);
    }
  }
  for (const auto& [event, value] : document.items()) {
    if (event != "hooks" && value.is_array()) scan_event_array(event, value, normalised, out);
  }
  return out;
}

}  // namespace quorvane::hook_install::conflicts
