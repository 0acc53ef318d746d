/*
 * Answers an intent with short references to nodes instead of their full contents: first the spec
 * nodes selected for it, then the code nodes tied to them. resolve_context_pointers goes from the
 * selected nodes to their file mappings, and from the mappings' glob patterns to the topology
 * nodes whose source file matches one. Each step needs the result of the one before, and a failed
 * read at any step fails the whole call, dropping the references gathered so far.
 */
#include "context_engine/resolver_pointers.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "context_engine/resolver_map.h"
#include "db/file_mapping.h"
#include "text/glob_rule.h"
#include "context_engine/context_selection.h"

namespace quorvane::context_engine::resolver_pointers {

namespace {

struct TopologyRow {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> source_file;
};

// The sort by kind, then name, carries through to the order of the code references in the answer.
Result<std::vector<TopologyRow>> list_topology_nodes(db::Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT id, kind, name, source_file FROM topology_node WHERE project_id = ?1 ORDER BY kind, name");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  std::vector<TopologyRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    auto kind = stmt->text(1);
    auto name = stmt->text(2);
    auto file = stmt->optional_text(3);
    if (!id) return fail(id.error());
    if (!kind) return fail(kind.error());
    if (!name) return fail(name.error());
    if (!file) return fail(file.error());
    rows.push_back({std::move(*id), std::move(*kind), std::move(*name), std::move(*file)});
  }
  return rows;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const NodeRef& ref) {
  out = nlohmann::ordered_json::object();
  out["id"] = ref.id;
  out["graph"] = ref.graph;
  out["kind"] = ref.kind;
  out["name"] = ref.name;
  // Code references carry neither summary nor score, so both keys are written as null for them.
  out["summary"] = ref.summary ? nlohmann::ordered_json(*ref.summary) : nlohmann::ordered_json(nullptr);
  out["score"] = ref.score ? nlohmann::ordered_json(*ref.score) : nlohmann::ordered_json(nullptr);
}

Result<std::vector<NodeRef>> resolve_context_pointers(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent) {
  auto selected = context_engine::context_selection::select_context(conn, project_id, intent, kSelectedSpecs);
  if (!selected) return fail(selected.error());
  std::vector<NodeRef> refs;
  std::unordered_set<std::string> selected_ids;
  for (const auto& item : *selected) {
    refs.push_back({item.id, "spec", item.type, item.name,
                    resolver_map::summarize(item.content, kPointerSummaryChars), item.score});
    selected_ids.insert(item.id);
  }
  // The set gives the ids in no fixed order, which is harmless: the patterns they lead to are only
  // asked whether any one matches.
  std::vector<std::string> selected_list(selected_ids.begin(), selected_ids.end());
  auto mappings = db::file_mapping::list_file_mappings_for_nodes(conn, project_id, selected_list);
  if (!mappings) return fail(mappings.error());
  std::vector<std::string> patterns;
  for (const auto& mapping : *mappings) patterns.push_back(mapping.glob_pattern);
  // Without a pattern no file can match, so the topology read is skipped and the spec references
  // stand alone.
  if (patterns.empty()) return refs;
  auto topology = list_topology_nodes(conn, project_id);
  if (!topology) return fail(topology.error());
  std::unordered_set<std::string> added;
  for (auto& node : *topology) {
    if (!node.source_file) continue;
    const auto& file = *node.source_file;
    const bool governed = std::any_of(patterns.begin(), patterns.end(),
                                      [&](const std::string& p) { return text::glob_rule::glob_matches(p, file); });
    // An id is recorded only once its file has matched, and insert copies it before the next line
    // moves it out of the row.
    if (!governed || !added.insert(node.id).second) continue;
    refs.push_back({std::move(node.id), "code", std::move(node.kind), std::move(node.name), std::nullopt, std::nullopt});
  }
  return refs;
}

}  // namespace quorvane::context_engine::resolver_pointers
