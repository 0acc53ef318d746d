#include "services/context_selection.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "db/search.h"
#include "db/search_rank.h"
#include "db/taxonomy.h"
#include "services/context_selection_helpers.h"
#include "context_engine/unicode_text.h"

namespace quorvane::services::context_selection {

namespace {

using db::context_node::ContextNode;
namespace helpers = context_selection_helpers;

constexpr double kFullTextWeight = 0.6;
constexpr double kTaskBoost = 0.25;
constexpr double kRecencyWeight = 0.1;
constexpr double kRecencyDays = 30.0;
constexpr double kPassFloor = 0.05;
constexpr double kPassShare = 0.5;

}  // namespace

double scope_weight(std::string_view scope_level) {
  if (scope_level == "feature") return 0.05;
  if (scope_level == "domain") return 0.03;
  if (scope_level == "project") return 0.015;
  return 0.0;
}

ScoredContextItem build_scored_item(const ContextNode& node, double score) {
  return {node.id, node.name, node.type, node.scope_level, node.scope_name, node.content, score};
}

void upsert_scored(ScoredMap& items, ScoredContextItem item) {
  auto found = items.find(item.id);
  if (found == items.end()) {
    std::string id = item.id;
    items.emplace(std::move(id), std::move(item));
  } else if (item.score > found->second.score) {
    found->second = std::move(item);
  }
}

Result<std::vector<EdgeWalk>> get_walkable_edges(db::Connection& conn, std::string_view node_id) {
  auto stmt = conn.prepare(
      "SELECT target_node_id, confidence FROM context_edge WHERE source_node_id = ?1 "
      "AND relationship IN ('depends_on', 'related_to')");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(node_id); !bound) return fail(bound.error());
  std::vector<EdgeWalk> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto target = stmt->text(0);
    if (!target) return fail(target.error());
    auto confidence = stmt->optional_real(1);
    if (!confidence) return fail(confidence.error());
    edges.push_back({std::move(*target), *confidence});
  }
  return edges;
}

bool is_node_active_task_related(db::Connection& conn, const ContextNode& node) {
  if (!node.task_id) return false;
  auto status = conn.query_optional_text("SELECT status FROM task WHERE id = ?1", *node.task_id);
  if (!status || !*status) return false;
  return **status == "in_progress" || **status == "pending";
}

Result<std::vector<ScoredContextItem>> select_context(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent, std::size_t limit) {
  return select_context_at(conn, project_id, intent, limit, helpers::today_day_number());
}

Result<std::vector<ScoredContextItem>> select_context_at(db::Connection& conn, std::string_view project_id,
                                                         std::string_view intent, std::size_t limit, int64_t today) {
  const auto tokens = helpers::extract_tokens(intent);
  if (tokens.empty()) return std::vector<ScoredContextItem>{};

  std::set<std::string> words;
  for (const auto& token : tokens) {
    words.insert(token);
    auto synonyms = db::taxonomy::expand_token(conn, token, project_id);
    if (!synonyms) return fail(synonyms.error());
    for (const auto& synonym : *synonyms) words.insert(context_engine::unicode_text::to_lower(synonym));
  }
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  auto ranked = db::search_rank::rank_context_nodes(conn, project_id, db::search::sanitize_fts_query(joined));
  if (!ranked) return fail(ranked.error());
  const double normaliser = !ranked->empty() && ranked->front().second > 0 ? ranked->front().second : 1.0;
  std::unordered_map<std::string, double> full_text;
  for (const auto& [id, score] : *ranked) full_text.emplace(id, std::clamp(score / normaliser, 0.0, 1.0));

  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  ScoredMap items;
  for (const auto& node : *nodes) {
    if (!node.active) continue;
    const auto match = full_text.find(node.id);
    const bool matched = match != full_text.end();
    const bool related = is_node_active_task_related(conn, node);
    if (!matched && !related) continue;
    const double age = std::min<double>(helpers::days_since(node.updated_at, today), kRecencyDays);
    const double recency = kRecencyWeight * std::max(0.0, 1.0 - age / kRecencyDays);
    const double score = recency + ((matched ? kFullTextWeight * match->second : 0.0) + (related ? kTaskBoost : 0.0)) +
                         scope_weight(node.scope_level);
    upsert_scored(items, build_scored_item(node, score));

    auto edges = get_walkable_edges(conn, node.id);
    if (!edges) return fail(edges.error());
    const double passed_share = score * kPassShare;
    for (const auto& edge : *edges) {
      auto target = db::context_node::get_context_node(conn, edge.target_node_id);
      if (!target || !target->active) continue;
      // Another project's node never reaches this project's agent.
      if (target->project_id != project_id) continue;
      const double passed = edge.confidence.value_or(1.0) * passed_share;
      if (passed > kPassFloor) upsert_scored(items, build_scored_item(*target, passed));
    }
  }

  std::vector<ScoredContextItem> out;
  out.reserve(items.size());
  for (auto& [id, item] : items) out.push_back(std::move(item));
  std::stable_sort(out.begin(), out.end(), [](const ScoredContextItem& a, const ScoredContextItem& b) {
    if (std::isnan(a.score) || std::isnan(b.score)) return false;
    return a.score > b.score;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quorvane::services::context_selection
