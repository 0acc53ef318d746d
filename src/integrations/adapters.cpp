/*
 * Holds the adapter table as values built afresh on each call, and looks rows up in it by
 * scanning. Callers receive copies, so nothing is shared or needs to be kept alive.
 */
#include "integrations/adapters.h"

namespace quorvane::integrations::adapters {

std::vector<AdapterInfo> all_adapters() {
  return {
      {"claude-code", "Claude Code", "Claude", 100000, true, "high"},
      {"cursor", "Cursor", "Cursor", 32000, false, "medium"},
      {"codex", "Codex", "OpenAI Codex", 32000, true, "medium"},
      {"gemini", "Gemini", "Google Gemini", 65000, true, "medium"},
      {"windsurf", "Windsurf", "Windsurf", 32000, false, "medium"},
      {"aider", "Aider", "Aider", 16000, false, "low"},
      {"generic-mcp", "Generic MCP", "Generic", 32000, false, "medium"},
  };
}

std::optional<AdapterInfo> find_adapter(std::string_view id) {
  for (auto& adapter : all_adapters()) {
    if (adapter.id == id) return adapter;
  }
  return std::nullopt;
}

AdapterInfo adapter_or_fallback(std::string_view id) {
  if (auto found = find_adapter(id)) return *found;
  // The dereference relies on the table holding a row with kFallbackAdapterId; removing or
  // renaming that row would leave an empty optional here.
  return *find_adapter(kFallbackAdapterId);
}

void to_json(nlohmann::ordered_json& out, const AdapterInfo& adapter) {
  // Starting from a new object discards whatever out held, and the ordered type keeps the members
  // as inserted.
  out = nlohmann::ordered_json::object();
  out["id"] = adapter.id;
  out["name"] = adapter.name;
  out["agent_name"] = adapter.agent_name;
  out["max_context_tokens"] = adapter.max_context_tokens;
  out["supports_structured_output"] = adapter.supports_structured_output;
  out["multi_step_reliability"] = adapter.multi_step_reliability;
}

}  // namespace quorvane::integrations::adapters
