// Context selection for an intent: the few active context nodes of a project that matter most for
// what an agent says it is about to do.
//
// select_context(conn, project, intent, limit) answers the best-scoring active nodes of the
// project for the intent's words (and the tasks in hand, passed along their edges), best first,
// cut to `limit`; an intent without tokens reads nothing; failed reads are returned.
// read_selection, score_selection and read_scored_items are its three parts, so a caller holds
// the database only while reading; select_context_at runs them back to back.
// How it does this, and why: NOTES.md beside this file ("Context selection").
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

namespace quorvane::context_engine::context_selection {

// requires: main read.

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

// A node that scores directly: an active node of the project that matches or is task-related.
struct SelectionCandidate {
  std::string id;
  std::string scope_level;
  std::string updated_at;
  std::string created_at;
  std::optional<double> full_text;  // the match normalised to the best one; none without a match
  bool task_related = false;
};

// What the selection reads for one intent; empty for an intent without tokens.
struct SelectionReads {
  std::vector<SelectionCandidate> candidates;  // oldest first
  // candidate id -> its walkable edges towards active nodes of the project
  std::unordered_map<std::string, std::vector<EdgeWalk>> edges;
};

struct RankedNode {
  std::string id;
  double score = 0.0;
};

Result<SelectionReads> read_selection(db::Connection& conn, std::string_view project_id, std::string_view intent);
// Pure: the ids and scores select_context_at answers for these reads, best first, cut to limit.
std::vector<RankedNode> score_selection(const SelectionReads& reads, std::size_t limit, int64_t today);
// The ranked nodes whole, in the given order; a node no longer active in the project is left out.
Result<std::vector<ScoredContextItem>> read_scored_items(db::Connection& conn, std::string_view project_id,
                                                         const std::vector<RankedNode>& ranked);

Result<std::vector<ScoredContextItem>> select_context(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent, std::size_t limit);
// The same measured against a given day number (tests and callers with their own clock).
Result<std::vector<ScoredContextItem>> select_context_at(db::Connection& conn, std::string_view project_id,
                                                         std::string_view intent, std::size_t limit, int64_t today);

}  // namespace quorvane::context_engine::context_selection
