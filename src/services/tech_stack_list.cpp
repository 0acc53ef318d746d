#include "services/tech_stack_list.h"

namespace quorvane::services::tech_stack_list {

namespace {

using nlohmann::json;

const std::string* text_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// One category of the object form as the user's list entry.
json category_entry(const std::string& category, const json& value) {
  json entry = json::object();
  entry["manual"] = true;
  entry["language"] = category;
  if (const auto* choice = text_member(value, "choice")) {
    entry["name"] = *choice;
  } else if (value.is_string()) {
    entry["name"] = value.get<std::string>();
  } else {
    entry["name"] = category;
  }
  for (const char* kept : {"version", "rationale"}) {
    if (const auto* text = text_member(value, kept)) entry[kept] = *text;
  }
  return entry;
}

bool is_detected(const json& entry) {
  if (!entry.is_object()) return false;
  auto manual = entry.find("manual");
  if (manual != entry.end() && *manual == true) return false;
  return text_member(entry, "source") != nullptr;
}

json parse_stored(std::string_view stored) { return json::parse(stored, nullptr, false); }

}  // namespace

json read_entries(std::string_view stored) {
  json out = json::array();
  const json value = parse_stored(stored);
  if (value.is_discarded()) return out;
  if (value.is_array()) {
    for (const auto& entry : value) {
      if (entry.is_object()) out.push_back(entry);
    }
    return out;
  }
  if (!value.is_object()) return out;
  for (const auto& [name, member] : value.items()) {
    if (name == "detected" && member.is_array()) continue;
    out.push_back(category_entry(name, member));
  }
  if (auto detected = value.find("detected"); detected != value.end() && detected->is_array()) {
    for (const auto& entry : *detected) {
      if (entry.is_object()) out.push_back(entry);
    }
  }
  return out;
}

std::optional<std::string> merge_detected(std::string_view stored, const std::vector<json>& detected) {
  json merged = read_entries(stored);
  for (const auto& entry : detected) {
    const std::string* source = is_detected(entry) ? text_member(entry, "source") : nullptr;
    bool placed = false;
    for (auto& existing : merged) {
      if (existing == entry) {
        placed = true;
        break;
      }
      if (source && is_detected(existing) && *text_member(existing, "source") == *source) {
        existing = entry;
        placed = true;
        break;
      }
    }
    if (!placed) merged.push_back(entry);
  }
  const std::string text = merged.dump();
  if (text == stored) return std::nullopt;
  const json before = parse_stored(stored);
  // An empty stack stays as it was stored ("{}" or "[]"): nothing to list.
  if (merged.empty() && !before.is_discarded() && (before.is_object() || before.is_array()) && before.empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> to_list_text(std::string_view stored) {
  const json value = parse_stored(stored);
  if (value.is_discarded() || !value.is_object() || value.empty()) return std::nullopt;
  return read_entries(stored).dump();
}

}  // namespace quorvane::services::tech_stack_list
