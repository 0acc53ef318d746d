#include "ingest/tech_stack_list.h"

#include <fmt/format.h>

#include "text/sanitizer.h"

namespace quorvane::ingest::tech_stack_list {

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

// The text as an agent may read it: itself, or the placeholder of a text the scan blocks.
std::string scanned_text(const std::string& text) {
  auto verdict = text::sanitizer::scan_for_injection(text);
  if (verdict.kind != text::sanitizer::SanitizerVerdict::Kind::Blocked) return text;
  return fmt::format("[withheld by Quorvane import: {}]", verdict.reason);
}

json scanned(const json& value) {
  if (value.is_string()) return scanned_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(scanned(element));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, member] : value.items()) out[scanned_text(name)] = scanned(member);
    return out;
  }
  return value;
}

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
  for (const auto& imported : detected) {
    const json entry = imported_entry(imported);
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

json imported_entry(const json& entry) {
  json kept = entry;
  if (kept.is_object()) kept.erase("scripts");
  return scanned(kept);
}

std::string entry_line(const json& entry) {
  const std::string* name = text_member(entry, "name");
  const std::string* version = text_member(entry, "version");
  const std::string* language = text_member(entry, "language");
  const std::string* source = is_detected(entry) ? text_member(entry, "source") : nullptr;
  std::string what = name ? *name : std::string();
  if (version && !version->empty()) what += what.empty() ? *version : " " + *version;
  std::string label;
  if (language && !language->empty()) {
    label = *language;
  } else if (source) {
    label = source->substr(source->rfind('/') == std::string::npos ? 0 : source->rfind('/') + 1);
  } else {
    label = "stack";
  }
  std::string line = what.empty() ? fmt::format("**{}**", label) : fmt::format("**{}**: {}", label, what);
  if (source && language && !language->empty()) line += fmt::format(" ({})", *source);
  return line;
}

std::string entry_lines(std::string_view stored) {
  std::string out;
  for (const auto& entry : read_entries(stored)) out += fmt::format("- {}\n", entry_line(entry));
  return out;
}

}  // namespace quorvane::ingest::tech_stack_list
