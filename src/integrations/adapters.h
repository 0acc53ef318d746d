// The agent adapters the application knows, each with a few descriptive capabilities for the
// user interface. A project records its adapter in `agent_adapter_id`; "generic-mcp" is the
// default and the fallback row for a stored value outside the table. Ids match exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::integrations::adapters {

struct AdapterInfo {
  std::string id;
  std::string name;
  std::string agent_name;
  uint64_t max_context_tokens = 0;
  bool supports_structured_output = false;
  std::string multi_step_reliability;  // "high", "medium", "low"
};

inline constexpr std::string_view kFallbackAdapterId = "generic-mcp";

// The whole table, in its order.
std::vector<AdapterInfo> all_adapters();

std::optional<AdapterInfo> find_adapter(std::string_view id);

// The row of `id`, else the "generic-mcp" row.
AdapterInfo adapter_or_fallback(std::string_view id);

// Members in field order.
void to_json(nlohmann::ordered_json& out, const AdapterInfo& adapter);

}  // namespace quorvane::integrations::adapters
