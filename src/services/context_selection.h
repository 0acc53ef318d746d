// Context selection for an intent: the few active context nodes of a project that matter most
// for what an agent says it is about to do.
//
// select_context(conn, project, intent, limit): the intent's tokens (context_selection_helpers)
// widened by the vocabulary (db::taxonomy::expand_token) become one full-text query over the
// project's nodes (db::search_rank). A node scores when it matches or belongs to a pending or
// in-progress task: 0.1 x recency (linear over 30 days) + 0.6 x its match normalised to the best
// match + 0.25 if task-related + its scope weight (feature 0.05, domain 0.03, project 0.015).
// Each scored node passes half its score, times the edge's confidence (1.0 when none), along its
// outgoing "depends_on" and "related_to" edges; a passed score above 0.05 scores the target,
// which keeps the higher of its scores (never their sum). Inactive nodes, and targets in other
// projects, are never returned. Best first, cut to `limit`. An intent without tokens reads
// nothing. Failures of the expansion, ranking, node list and edge query are returned; a task or
// edge target that cannot be read is passed over. Read-only on the caller's locked connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::services::context_selection {

struct ScoredContextItem {
  std::string id;
  std::string name;
  std::string type;
  std::string scope_level;
  std::string scope_name;
  std::string content;
  double score = 0.0;
};

struct EdgeWalk {
  std::string target_node_id;
  std::optional<double> confidence;
};

using ScoredMap = std::unordered_map<std::string, ScoredContextItem>;

ScoredContextItem build_scored_item(const db::context_node::ContextNode& node, double score);
// Inserts a new id; replaces a stored item only with a strictly higher score.
void upsert_scored(ScoredMap& items, ScoredContextItem item);
Result<std::vector<EdgeWalk>> get_walkable_edges(db::Connection& conn, std::string_view node_id);
// Whether the node's task is "pending" or "in_progress"; any failure reads as no.
bool is_node_active_task_related(db::Connection& conn, const db::context_node::ContextNode& node);
// The weight of a scope level: feature 0.05, domain 0.03, project 0.015, anything else 0.
double scope_weight(std::string_view scope_level);

Result<std::vector<ScoredContextItem>> select_context(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent, std::size_t limit);
// The same measured against a given day number (tests and callers with their own clock).
Result<std::vector<ScoredContextItem>> select_context_at(db::Connection& conn, std::string_view project_id,
                                                         std::string_view intent, std::size_t limit, int64_t today);

}  // namespace quorvane::services::context_selection
