/*
 * Turns a project's context nodes into either a list of entries or counts per group, and writes
 * the result as ordered JSON. build_project_map reads the nodes and hands them to build_map, which
 * filters them, picks a mode and fills only that mode's vector. Full mode takes each entry's
 * one-line text from summarize. The to_json for the whole map writes just the vector that the
 * grouped flag selects, so flag and vector must agree.
 */
#include "context_engine/resolver_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "context_engine/node_outline.h"
#include "text/unicode_text.h"

namespace quorvane::context_engine::resolver_map {

using db::context_node::ContextNode;

void to_json(nlohmann::ordered_json& out, const MapEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["kind"] = entry.kind;
  out["scope_level"] = entry.scope_level;
  // The key stays, holding null, when a node has no text, so each entry has the same seven keys.
  out["summary"] = entry.summary ? nlohmann::ordered_json(*entry.summary) : nlohmann::ordered_json(nullptr);
  out["approx_tokens"] = entry.approx_tokens;
  out["updated_at"] = entry.updated_at;
}

void to_json(nlohmann::ordered_json& out, const MapGroup& group) {
  out = nlohmann::ordered_json::object();
  out["kind"] = group.kind;
  out["scope_level"] = group.scope_level;
  out["count"] = group.count;
  out["filter"] = group.filter;
}

void to_json(nlohmann::ordered_json& out, const ProjectMap& map) {
  out = nlohmann::ordered_json::object();
  if (map.grouped) {
    out["mode"] = "grouped";
    out["groups"] = nlohmann::ordered_json::array();
    for (const auto& group : map.groups) out["groups"].push_back(nlohmann::ordered_json(group));
  } else {
    out["mode"] = "full";
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : map.entries) out["entries"].push_back(nlohmann::ordered_json(entry));
  }
}

std::optional<std::string> summarize(std::string_view content, std::size_t limit) {
  std::size_t start = 0;
  while (start <= content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    auto line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < content.size()) line.remove_suffix(1);
    const auto trimmed = text::unicode_text::trim(line);
    if (!trimmed.empty()) {
      // The limit counts characters, not bytes, and the ellipsis is added after the cut, on top of
      // it.
      if (node_outline::char_count(trimmed) <= limit) return std::string(trimmed);
      // Cut where a word ends, so no word reaches the agent half written.
      return std::string(text::unicode_text::cut_at_word(trimmed, limit)) + "\u2026";
    }
    if (end == content.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

ProjectMap build_map(const std::vector<ContextNode>& nodes, const MapFilter& filter) {
  std::vector<const ContextNode*> kept;
  for (const auto& node : nodes) {
    if (!node.active) continue;
    if (filter.kind && node.type != *filter.kind) continue;
    if (filter.scope_level && node.scope_level != *filter.scope_level) continue;
    kept.push_back(&node);
  }
  ProjectMap map;
  // Inactive nodes are already gone here: 150 active ones still give full mode, 151 give groups.
  // Any filter forces full mode at every size, so following a group's filter text lists nodes, not
  // counts again.
  if (!filter.kind && !filter.scope_level && kept.size() > kFullModeMaxNodes) {
    map.grouped = true;
    // The ordered map sorts the groups by type, then scope level, whatever order the nodes came
    // in.
    std::map<std::pair<std::string, std::string>, uint64_t> counts;
    for (const auto* node : kept) ++counts[{node->type, node->scope_level}];
    for (const auto& [key, count] : counts) {
      map.groups.push_back({key.first, key.second, count, fmt::format("kind={}&scope_level={}", key.first, key.second)});
    }
    return map;
  }
  // An unstable sort could swap nodes of equal type and name and lose their incoming order.
  std::stable_sort(kept.begin(), kept.end(), [](const ContextNode* a, const ContextNode* b) {
    return std::tie(a->type, a->name) < std::tie(b->type, b->name);
  });
  // Adding 3 before dividing by 4 rounds up: 0 characters give 0 tokens, 4 give 1, 5 give 2.
  for (const auto* node : kept) {
    map.entries.push_back({node->id, node->name, node->type, node->scope_level,
                           summarize(node->content, kMapSummaryChars),
                           (node_outline::char_count(node->content) + 3) / 4, node->updated_at});
  }
  return map;
}

Result<ProjectMap> build_project_map(db::Connection& conn, std::string_view project_id, const MapFilter& filter) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  return build_map(*nodes, filter);
}

}  // namespace quorvane::context_engine::resolver_map
