/*
 * Turns a project's declared tech stack into a flat list of dependencies plus a list of what could
 * not be used and why. normalize picks the walk by JSON type: an object goes category by category,
 * an array element by element, and any other type leaves both lists empty. The object walk hands a
 * "detected" array to the array walk with another prefix, so both forms share one reader. The
 * helpers append to the same NormalizedSpec, so the order of the walk is the order of the results.
 */
#include "drift/tech_stack_spec.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace quorvane::drift::tech_stack_spec {

namespace {

using nlohmann::json;

// An object's members in byte order of their names (the library's own order may differ).
std::map<std::string, const json*> sorted_members(const json& object) {
  // Holds pointers into the object, so the map may not outlive it or survive a change to it.
  std::map<std::string, const json*> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace(it.key(), &it.value());
  return out;
}

// Declared ahead of its definition because normalize_object calls it for "detected".
void normalize_array(const json& stack, NormalizedSpec& out, std::string_view prefix);

void normalize_object(const json& stack, NormalizedSpec& out) {
  for (const auto& [category, value] : sorted_members(stack)) {
    // The form an earlier import stored: its entries under "detected", beside the categories.
    if (category == "detected" && value->is_array()) {
      normalize_array(*value, out, "tech_stack.detected");
      continue;
    }
    std::string spec_ref = fmt::format("tech_stack.{}", category);
    // Stays null for a value that is not an object as well as for a missing or non-string
    // "choice". Past the check below, value is therefore known to be an object and can be searched
    // for "version".
    const json* choice = nullptr;
    if (value->is_object()) {
      if (auto it = value->find("choice"); it != value->end() && it->is_string()) choice = &*it;
    }
    if (!choice) {
      out.skipped.emplace_back(std::move(spec_ref), "no `choice` field");
      continue;
    }
    const std::string name = choice->get<std::string>();
    auto version = value->find("version");
    if (version == value->end() || !version->is_string()) {
      out.skipped.emplace_back(std::move(spec_ref), fmt::format("`{}` has no pinned version", name));
      continue;
    }
    // For example {"web": {"choice": "Foo", "version": "1.2"}} gives key "foo", name "Foo",
    // version "1.2" and reference "tech_stack.web".
    out.deps.push_back({text::unicode_text::to_lower(name), name, version->get<std::string>(), std::move(spec_ref)});
  }
}

// An entry the user wrote into the list: its "name", pinned by its "version".
bool normalize_manual(const json& element, std::string spec_ref, NormalizedSpec& out) {
  auto manual = element.find("manual");
  auto name = element.find("name");
  // "manual" must be the JSON boolean true; the string "true" does not count. False sends the
  // element on to be read as a manifest summary.
  if (manual == element.end() || *manual != true || name == element.end() || !name->is_string()) return false;
  const std::string text = name->get<std::string>();
  auto version = element.find("version");
  if (version == element.end() || !version->is_string()) {
    out.skipped.emplace_back(std::move(spec_ref), fmt::format("`{}` has no pinned version", text));
  } else {
    out.deps.push_back({text::unicode_text::to_lower(text), text, version->get<std::string>(), std::move(spec_ref)});
  }
  // True means handled, even when the entry was only skipped, so the caller does not report it a
  // second time.
  return true;
}

void normalize_array(const json& stack, NormalizedSpec& out, std::string_view prefix) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const json& element = stack[i];
    // Remembered so that the end of the loop can tell whether this element added anything.
    const std::size_t before = out.deps.size();
    if (element.is_object() && normalize_manual(element, fmt::format("{}[{}]", prefix, i), out)) continue;
    if (element.is_object()) {
      for (const char* object_name : {"dependencies", "devDependencies"}) {
        auto it = element.find(object_name);
        if (it == element.end() || !it->is_object()) continue;
        for (const auto& [name, value] : sorted_members(*it)) {
          if (!value->is_string()) continue;
          out.deps.push_back({text::unicode_text::to_lower(name), name, value->get<std::string>(),
                              fmt::format("{}[{}].{}.{}", prefix, i, object_name, name)});
        }
      }
    }
    // Also reached by an element that is not an object, and by one whose dependency values are all
    // non-strings.
    if (out.deps.size() == before) {
      out.skipped.emplace_back(fmt::format("{}[{}]", prefix, i), "manifest summary carries no dependency versions");
    }
  }
}

}  // namespace

NormalizedSpec normalize(const json& tech_stack) {
  NormalizedSpec out;
  if (tech_stack.is_object()) normalize_object(tech_stack, out);
  if (tech_stack.is_array()) normalize_array(tech_stack, out, "tech_stack");
  return out;
}

}  // namespace quorvane::drift::tech_stack_spec
