#include "services/enforcement_coverage.h"

#include "core/strict_json.h"

namespace quorvane::services::enforcement_coverage {

namespace {

std::vector<std::string> string_elements(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_forbids(const nlohmann::json& decision) {
  if (!decision.is_object()) return {};
  auto it = decision.find("forbids");
  if (it == decision.end()) return {};
  if (it->is_array()) return string_elements(*it);
  if (!it->is_string()) return {};
  auto parsed = strict_json::parse_untrusted(it->get<std::string>());
  if (!parsed || !parsed->is_array()) return {};
  return string_elements(*parsed);
}

}  // namespace quorvane::services::enforcement_coverage
