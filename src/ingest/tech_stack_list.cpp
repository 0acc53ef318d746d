/*
 * Reads, merges and renders a project's stored tech stack. Every path starts from read_entries,
 * which brings the accepted stored shapes to one list of objects. An import passes each entry
 * through imported_entry first and is then merged by its source, so a repeated import replaces its
 * own entry and leaves manual ones alone. Rendering goes the other way, from the list to one
 * Markdown line per entry.
 */
#include "ingest/tech_stack_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "text/sanitizer.h"

namespace quorvane::ingest::tech_stack_list {

namespace {

using nlohmann::json;

// Gives a pointer into the object rather than a copy, so the result is valid only while that
// object lives unchanged. Null stands for a non-object, an absent member and a member that is not
// a string alike.
const std::string* text_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// One category of the object form as the user's list entry: a choice object's choice and
// version, a text as it is, and any other value (a number, a flag, a list, null, an object
// without a choice) as its compact JSON, so the entry says what the category held.
json category_entry(const std::string& category, const json& value) {
  json entry = json::object();
  entry["manual"] = true;
  entry["language"] = category;
  const auto* choice = text_member(value, "choice");
  if (choice) {
    entry["name"] = *choice;
    if (const auto* version = text_member(value, "version")) entry["version"] = *version;
  } else if (value.is_string()) {
    entry["name"] = value.get<std::string>();
  } else {
    // The replace handler keeps dump from throwing on invalid UTF-8. An object without a choice
    // lands here whole, and its rationale is still copied below.
    entry["name"] = value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (const auto* rationale = text_member(value, "rationale")) entry["rationale"] = *rationale;
  return entry;
}

// The names a detected manifest's dependencies were sorted into ("classified": bucket → names),
// as "framework: next (app-router); ui library: react, react-dom; ...": the frameworks and
// libraries first, at most kMaxNamesPerBucket names a bucket. Without buckets, the framework
// profile's framework and UI library. Empty when the entry holds neither.
constexpr std::size_t kMaxNamesPerBucket = 8;

// Names that are not strings are neither listed nor counted. With eleven strings, the first eight
// are listed and count - shown adds " and 3 more".
std::string bucket_text(std::string_view bucket, const json& names, const std::string* variant) {
  std::string label(bucket);
  for (char& c : label) c = c == '_' ? ' ' : c;
  std::string listed;
  std::size_t shown = 0, count = 0;
  for (const auto& name : names) {
    if (!name.is_string()) continue;
    ++count;
    if (shown == kMaxNamesPerBucket) continue;
    if (!listed.empty()) listed += ", ";
    listed += name.get_ref<const std::string&>();
    // The variant belongs to the framework profile, not to the name list, so it is attached only
    // to the name "next".
    if (variant && name == "next") listed += fmt::format(" ({})", *variant);
    ++shown;
  }
  if (listed.empty()) return "";
  if (count > shown) listed += fmt::format(" and {} more", count - shown);
  return fmt::format("{}: {}", label, listed);
}

std::string detected_holdings(const json& entry) {
  const auto profile = entry.find("framework_profile");
  const std::string* variant =
      profile != entry.end() ? text_member(*profile, "variant") : nullptr;
  std::vector<std::string> parts;
  const auto classified = entry.find("classified");
  // A non-empty "classified" object wins even if none of its buckets yields text; the framework
  // profile is read only when there is no such object or it is empty.
  if (classified != entry.end() && classified->is_object() && !classified->empty()) {
    static constexpr std::string_view kFirst[] = {"framework", "ui_library", "language"};
    for (std::string_view bucket : kFirst) {
      if (auto names = classified->find(bucket); names != classified->end() && names->is_array()) {
        if (auto text = bucket_text(bucket, *names, variant); !text.empty()) parts.push_back(std::move(text));
      }
    }
    for (const auto& [bucket, names] : classified->items()) {
      // The buckets of kFirst were written by the loop above and are skipped here so that they do
      // not appear twice. The others follow in the object's key order.
      if (std::find(std::begin(kFirst), std::end(kFirst), bucket) != std::end(kFirst) || !names.is_array()) continue;
      if (auto text = bucket_text(bucket, names, variant); !text.empty()) parts.push_back(std::move(text));
    }
  } else if (profile != entry.end() && profile->is_object()) {
    if (const auto* framework = text_member(*profile, "name")) {
      parts.push_back(variant ? fmt::format("framework: {} ({})", *framework, *variant)
                              : fmt::format("framework: {}", *framework));
    }
    if (const auto* library = text_member(*profile, "ui_library")) parts.push_back(fmt::format("ui library: {}", *library));
  }
  std::string out;
  for (const auto& part : parts) out += out.empty() ? part : "; " + part;
  return out;
}

// Tells an import's entry from the user's: it needs a text "source" and must not carry "manual":
// true. Only the JSON value true counts as manual, not a text "true".
bool is_detected(const json& entry) {
  if (!entry.is_object()) return false;
  auto manual = entry.find("manual");
  if (manual != entry.end() && *manual == true) return false;
  return text_member(entry, "source") != nullptr;
}

// With exceptions switched off, malformed text comes back as a discarded value, which callers must
// test for before using it.
json parse_stored(std::string_view stored) { return json::parse(stored, nullptr, false); }

// The text as an agent may read it: itself, or the placeholder of a text the scan blocks. The
// placeholder names the kind of reason only: the phrase or tag the scan found is what an agent
// must not read.
std::string scanned_text(const std::string& text) {
  auto verdict = text::sanitizer::scan_for_injection(text);
  if (verdict.kind != text::sanitizer::SanitizerVerdict::Kind::Blocked) return text;
  const std::string_view reason = verdict.reason;
  // Without a colon in the reason, find gives npos and substr keeps the reason whole.
  return fmt::format("[withheld by Quorvane import: {}]", reason.substr(0, reason.find(':')));
}

// Rebuilds the value recursively, since a blocked text may sit at any depth or in a member name.
// Numbers, flags and null pass through unchanged.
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

// An object such as {"database": {"choice": "SQLite", "version": "3"}} becomes one manual entry
// with language "database", name "SQLite" and version "3". Elements of a list that are not objects
// are dropped, because the other functions here work on members.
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
    // Only a list under "detected" is held back, to be appended after the categories; any other
    // value under that name is treated as an ordinary category.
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
    // The comparison below must use the cleaned form, since that is what an earlier import stored;
    // comparing the raw entry would miss the match whenever scripts or blocked texts were present.
    const json entry = imported_entry(imported);
    const std::string* source = is_detected(entry) ? text_member(entry, "source") : nullptr;
    bool placed = false;
    for (auto& existing : merged) {
      if (existing == entry) {
        placed = true;
        break;
      }
      // The same source means a newer reading of the same manifest, so the entry is replaced in
      // its place and the list order stays. A manual entry fails is_detected and is never
      // overwritten, even if it names that source.
      if (source && is_detected(existing) && *text_member(existing, "source") == *source) {
        existing = entry;
        placed = true;
        break;
      }
    }
    if (!placed) merged.push_back(entry);
  }
  const std::string text = merged.dump();
  // This compares text, not values: a stored list with other spacing or member order is returned
  // rewritten even when its entries are the same.
  if (text == stored) return std::nullopt;
  const json before = parse_stored(stored);
  // An empty stack stays as it was stored ("{}" or "[]"): nothing to list.
  if (merged.empty() && !before.is_discarded() && (before.is_object() || before.is_array()) && before.empty()) {
    return std::nullopt;
  }
  return text;
}

// None means there is nothing to convert: the value is a list already, an empty object, or not
// readable as an object.
std::optional<std::string> to_list_text(std::string_view stored) {
  const json value = parse_stored(stored);
  if (value.is_discarded() || !value.is_object() || value.empty()) return std::nullopt;
  return read_entries(stored).dump();
}

json imported_entry(const json& entry) {
  json kept = entry;
  // Only a top-level "scripts" member is removed, and from the copy, so the caller's entry stays
  // as it was.
  if (kept.is_object()) kept.erase("scripts");
  return scanned(kept);
}

// An entry with source "web/package.json" and the framework "next" gives "**package.json**:
// framework: next". With language "TypeScript" as well, the label becomes the language and the
// source moves to the end: "**TypeScript**: framework: next (web/package.json)".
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
    // The label is the part after the last slash; a source without a slash is used whole.
    label = source->substr(source->rfind('/') == std::string::npos ? 0 : source->rfind('/') + 1);
  } else {
    label = "stack";
  }
  if (source) {
    if (std::string holds = detected_holdings(entry); !holds.empty()) what += what.empty() ? holds : " — " + holds;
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
