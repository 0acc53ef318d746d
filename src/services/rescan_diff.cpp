#include "services/rescan_diff.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "context_engine/unicode_text.h"
#include "db/context_node.h"
#include "db/file_mapping.h"

namespace quorvane::services::rescan_diff {

namespace {

struct MappedNode {
  std::string node_id;
  std::string content;
  std::string name;
  std::string pattern;
};

struct NamedNode {
  std::string node_id;
  std::string content;
};

bool is_blank_pattern(std::string_view text) { return context_engine::unicode_text::trim(text).empty(); }

}  // namespace

std::string mapping_key(std::string_view text) {
  std::string key(context_engine::unicode_text::trim(text));
  for (char& c : key) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

Result<DiffResult> diff_against_existing(db::Connection& conn, std::string_view project_id,
                                         const std::vector<project_scanner::ScannedItem>& items) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  auto mappings = db::file_mapping::list_file_mappings(conn, project_id);
  if (!mappings) return fail(mappings.error());

  std::unordered_map<std::string, const db::context_node::ContextNode*> node_by_id;
  for (const auto& node : *nodes) node_by_id.emplace(node.id, &node);  // the oldest of an id wins

  std::unordered_map<std::string, MappedNode> by_key;
  std::unordered_set<std::string> mapped_node_ids;
  for (const auto& mapping : *mappings) {
    if (is_blank_pattern(mapping.glob_pattern)) continue;
    mapped_node_ids.insert(mapping.context_node_id);
    auto node = node_by_id.find(mapping.context_node_id);
    if (node == node_by_id.end()) continue;
    by_key[mapping_key(mapping.glob_pattern)] =
        MappedNode{node->second->id, node->second->content, node->second->name, mapping.glob_pattern};
  }
  std::unordered_map<std::string, NamedNode> by_name;
  for (const auto& node : *nodes) {
    if (mapped_node_ids.contains(node.id)) continue;
    by_name[node.name] = NamedNode{node.id, node.content};
  }

  DiffResult result;
  std::unordered_set<std::string> matched_keys;
  std::unordered_set<std::string> matched_nodes;
  for (const auto& item : items) {
    AnnotatedItem annotated{item, "new", std::nullopt};
    const std::string* node_id = nullptr;
    const std::string* content = nullptr;
    std::string key = mapping_key(item.source_path);
    if (auto found = by_key.find(key); found != by_key.end()) {
      matched_keys.insert(key);
      node_id = &found->second.node_id;
      content = &found->second.content;
    } else if (auto named = by_name.find(item.title); named != by_name.end()) {
      node_id = &named->second.node_id;
      content = &named->second.content;
    }
    if (node_id) {
      annotated.change_type = item.content == *content ? "unchanged" : "updated";
      annotated.existing_node_id = *node_id;
      matched_nodes.insert(*node_id);
    }
    result.items.push_back(std::move(annotated));
  }
  for (const auto& [key, entry] : by_key) {
    if (matched_keys.contains(key) || matched_nodes.contains(entry.node_id)) continue;
    if (entry.pattern.find_first_of("*?") != std::string::npos) continue;
    result.orphans.push_back({entry.node_id, entry.name, entry.pattern});
  }
  return result;
}

}  // namespace quorvane::services::rescan_diff
