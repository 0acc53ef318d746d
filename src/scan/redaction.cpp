#include "scan/redaction.h"

#include <nlohmann/json.hpp>

#include "scan/configs.h"
#include "scan/scan_json.h"

namespace quorvane::scan {

namespace {

// Redacts every string of the value in place; true when any changed.
bool redact_strings(nlohmann::json& value) {
  bool changed = false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string redacted = stages::redact_config_secrets(text);
    if (redacted != text) {
      value = std::move(redacted);
      changed = true;
    }
  } else if (value.is_structured()) {
    for (auto& member : value) changed = redact_strings(member) || changed;
  }
  return changed;
}

}  // namespace

void redact_scan_items(Items& items) {
  for (auto& item : items) {
    // Stages write their content through compact_json, so the depth is already bounded.
    auto parsed = parse_json_bounded(item.content);
    if (!parsed) {
      item.content = stages::redact_config_secrets(item.content);
      continue;
    }
    if (redact_strings(*parsed)) item.content = compact_json(*parsed);
  }
}

}  // namespace quorvane::scan
