#include "enforcement/texts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::enforcement::texts {

void DerivationTexts::insert(std::string_view kind, std::string_view ref, std::string text) {
  texts_[{std::string(kind), std::string(ref)}] = std::move(text);
}

void DerivationTexts::add_indexed(std::string_view kind, std::string_view array_name, const nlohmann::json& entries) {
  if (!entries.is_array()) return;
  for (const auto& entry : entries) {
    uint64_t index = 0;
    std::string text;
    if (entry.is_object()) {
      auto found = entry.find("index");
      if (found != entry.end() && (found->is_number_unsigned() || (found->is_number_integer() && found->get<int64_t>() >= 0))) {
        index = found->get<uint64_t>();
      }
      found = entry.find("text");
      if (found != entry.end() && found->is_string()) text = found->get<std::string>();
    }
    insert(kind, fmt::format("{}[{}]", array_name, index), std::move(text));
  }
}

std::string DerivationTexts::get(std::string_view kind, std::string_view ref) const {
  auto found = texts_.find(std::pair<std::string, std::string>(kind, ref));
  return found == texts_.end() ? std::string() : found->second;
}

bool DerivationTexts::contains(std::string_view kind, std::string_view ref) const {
  return texts_.contains(std::pair<std::string, std::string>(kind, ref));
}

}  // namespace quorvane::enforcement::texts
