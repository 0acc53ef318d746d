#include "services/drift/tech_stack_spec.h"

#include <map>

#include <fmt/format.h>

#include "context_engine/unicode_text.h"

namespace quorvane::services::drift::tech_stack_spec {

namespace {

using nlohmann::json;

// An object's members in byte order of their names (the library's own order may differ).
std::map<std::string, const json*> sorted_members(const json& object) {
  std::map<std::string, const json*> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace(it.key(), &it.value());
  return out;
}

void normalize_object(const json& stack, NormalizedSpec& out) {
  for (const auto& [category, value] : sorted_members(stack)) {
    std::string spec_ref = fmt::format("tech_stack.{}", category);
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
    out.deps.push_back({context_engine::unicode_text::to_lower(name), name, version->get<std::string>(), std::move(spec_ref)});
  }
}

void normalize_array(const json& stack, NormalizedSpec& out) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const json& element = stack[i];
    const std::size_t before = out.deps.size();
    if (element.is_object()) {
      for (const char* object_name : {"dependencies", "devDependencies"}) {
        auto it = element.find(object_name);
        if (it == element.end() || !it->is_object()) continue;
        for (const auto& [name, value] : sorted_members(*it)) {
          if (!value->is_string()) continue;
          out.deps.push_back({context_engine::unicode_text::to_lower(name), name, value->get<std::string>(),
                              fmt::format("tech_stack[{}].{}.{}", i, object_name, name)});
        }
      }
    }
    if (out.deps.size() == before) {
      out.skipped.emplace_back(fmt::format("tech_stack[{}]", i), "manifest summary carries no dependency versions");
    }
  }
}

}  // namespace

NormalizedSpec normalize(const json& tech_stack) {
  NormalizedSpec out;
  if (tech_stack.is_object()) normalize_object(tech_stack, out);
  if (tech_stack.is_array()) normalize_array(tech_stack, out);
  return out;
}

}  // namespace quorvane::services::drift::tech_stack_spec
