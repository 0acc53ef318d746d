// The project map: a compact view of a project's active context nodes for an agent orienting
// itself. Full mode lists one entry per node (sorted by type, then name, byte order, ties in
// creation order) with a one-line summary (first non-blank line, trimmed, cut where a word ends
// within 120 characters plus "…") and approx_tokens (content characters / 4, rounded up). Without a filter
// and with more than 150 nodes it is grouped instead: one count per (type, scope level), with
// the filter text that lists that group. Read-only on the caller's locked connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::resolver_map {

// requires: main read.

inline constexpr std::size_t kMapSummaryChars = 120;
inline constexpr std::size_t kFullModeMaxNodes = 150;

struct MapFilter {
  std::optional<std::string> kind{};
  std::optional<std::string> scope_level{};
};

struct MapEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::string scope_level;
  std::optional<std::string> summary;
  uint64_t approx_tokens = 0;
  std::string updated_at;
};

struct MapGroup {
  std::string kind;
  std::string scope_level;
  uint64_t count = 0;
  std::string filter;  // "kind={}&scope_level={}", not URL-encoded
};

struct ProjectMap {
  bool grouped = false;
  std::vector<MapEntry> entries;  // full mode
  std::vector<MapGroup> groups;   // grouped mode
};

// {"mode": "full", "entries": [...]} or {"mode": "grouped", "groups": [...]}.
void to_json(nlohmann::ordered_json& out, const MapEntry& entry);
void to_json(nlohmann::ordered_json& out, const MapGroup& group);
void to_json(nlohmann::ordered_json& out, const ProjectMap& map);

// The first line with text, trimmed, at most `limit` characters (longer: cut, then "…"); none
// for empty or blank content.
std::optional<std::string> summarize(std::string_view content, std::size_t limit);

// Pure: the map of these nodes (a project's nodes, oldest first).
ProjectMap build_map(const std::vector<db::context_node::ContextNode>& nodes, const MapFilter& filter);

Result<ProjectMap> build_project_map(db::Connection& conn, std::string_view project_id, const MapFilter& filter);

}  // namespace quorvane::context_engine::resolver_map
