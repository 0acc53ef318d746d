#include "scan/redaction.h"

#include <nlohmann/json.hpp>

#include "scan/configs.h"
#include "scan/scan_json.h"

namespace quorvane::scan {

namespace {

using Redact = std::string (*)(std::string_view);

// The file name of a root-relative path.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Redacts every string of the value in place; true when any changed.
bool redact_strings(nlohmann::json& value, Redact redact) {
  bool changed = false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string redacted = redact(text);
    if (redacted != text) {
      value = std::move(redacted);
      changed = true;
    }
  } else if (value.is_structured()) {
    for (auto& member : value) changed = redact_strings(member, redact) || changed;
  }
  return changed;
}

}  // namespace

void redact_scan_items(Items& items) {
  for (auto& item : items) {
    const Redact redact = stages::is_dotenv_name(file_name_of(item.source_path)) ? stages::redact_dotenv_secrets
                                                                                   : stages::redact_config_secrets;
    item.title = stages::redact_url_credentials(item.title);
    // Stages write their content through compact_json, so the depth is already bounded.
    auto parsed = parse_json_bounded(item.content);
    if (!parsed) {
      item.content = redact(item.content);
      continue;
    }
    if (redact_strings(*parsed, redact)) item.content = compact_json(*parsed);
  }
}

}  // namespace quorvane::scan
