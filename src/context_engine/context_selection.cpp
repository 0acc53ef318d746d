/*
 * Ranks a project's context nodes by how well they fit an intent and returns the best ones with
 * their content. read_selection does the searching: it gathers full-text matches, nodes of open
 * tasks and the edges leaving both. score_selection then works on those reads alone, without the
 * database, and read_scored_items loads the full nodes for the few that remain. select_context_at
 * runs the three in that order, and select_context gives it today's day number. The helpers that
 * take a single node or item are not part of that path.
 */
#include "context_engine/context_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "text/unicode_text.h"
#include "context_engine/node_batch.h"
#include "db/search.h"
#include "db/taxonomy.h"
#include "context_engine/context_selection_helpers.h"

namespace quorvane::context_engine::context_selection {

namespace {

using db::context_node::ContextNode;
namespace helpers = context_selection_helpers;

// The parts of a node's own score are added up. The best text match, on an open task, updated
// today and at feature level gets 0.6 + 0.25 + 0.1 + 0.05 = 1.0.
constexpr double kFullTextWeight = 0.6;
constexpr double kTaskBoost = 0.25;
constexpr double kRecencyWeight = 0.1;
constexpr double kRecencyDays = 30.0;
// The floor and share apply to score handed along an edge: half of the source's score, times the
// edge's confidence, counts only when it is above the floor.
constexpr double kPassFloor = 0.05;
constexpr double kPassShare = 0.5;

// Ids per statement where a list of ids is sent.
constexpr std::size_t kIdBatch = context_engine::node_batch::kBatchSize;

// Uses the alias cn, so a statement that includes it must name context_node that way.
constexpr std::string_view kTaskRelated =
    "EXISTS (SELECT 1 FROM task t WHERE t.id = cn.task_id AND t.status IN ('in_progress', 'pending'))";

// "?, ?, ..." for `count` parameters; unnumbered, so SQLite numbers them in one pass.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The tokens and every word the vocabulary gives them, lower-cased, each once.
Result<std::set<std::string>> expand_words(db::Connection& conn, std::string_view project_id,
                                           const std::vector<std::string>& tokens) {
  // The ordered set drops duplicates and gives the words a fixed order, so the same intent and
  // vocabulary always build the same query text.
  std::set<std::string> words;
  std::set<std::string_view> expanded;
  for (const auto& token : tokens) {
    words.insert(token);
    if (!expanded.insert(token).second) continue;  // a repeated token widens nothing new
    auto synonyms = db::taxonomy::expand_token(conn, token, project_id);
    if (!synonyms) return fail(synonyms.error());
    for (const auto& synonym : *synonyms) words.insert(text::unicode_text::to_lower(synonym));
  }
  return words;
}

Status read_candidate(const db::Statement& row, SelectionCandidate& out) {
  Status s;
  // Both candidate queries must select id, scope_level, updated_at and created_at as their first
  // four columns, in this order.
  if (!(s = db::take(row.text(0), out.id)) || !(s = db::take(row.text(1), out.scope_level)) ||
      !(s = db::take(row.text(2), out.updated_at)) || !(s = db::take(row.text(3), out.created_at))) {
    return s;
  }
  return {};
}

// The project's active nodes that match the full-text query, with their raw scores (the
// negated bm25 value, larger is better) and task state: the ranking of
// db::search_rank::rank_context_nodes with the columns the scoring needs in the same statement.
// As there and in the agents' search, the project's key narrows the match inside the index and
// the intent's words search the text columns only; the key column weighs nothing.
Status read_matched(db::Connection& conn, std::string_view project_id, std::string_view fts_query,
                    std::vector<SelectionCandidate>& out, std::vector<double>& raw_scores) {
  // Without search words there are no matches, and only nodes of open tasks can still become
  // candidates.
  if (fts_query.empty()) return {};
  auto stmt = conn.prepare(fmt::format(
      "SELECT cn.id, cn.scope_level, cn.updated_at, cn.created_at, -bm25(specs_fts, 1.0, 1.0, 1.0, 1.0, 0.0), {} "
      "FROM specs_fts JOIN context_node cn ON cn.id = specs_fts.entity_id "
      "WHERE specs_fts MATCH ?1 AND specs_fts.entity_type = 'context_node' AND cn.project_id = ?2 AND cn.active = 1",
      kTaskRelated));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(db::search::scoped_match(project_id, fts_query), project_id); !s) return s;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    SelectionCandidate candidate;
    if (auto s = read_candidate(*stmt, candidate); !s) return s;
    auto score = stmt->real(4);
    if (!score) return fail(score.error());
    auto related = stmt->boolean(5);
    if (!related) return fail(related.error());
    candidate.task_related = *related;
    // The two vectors grow together, after every read of the row has succeeded: read_selection
    // pairs candidate i with raw score i.
    raw_scores.push_back(*score);
    out.push_back(std::move(candidate));
  }
}

// The project's active nodes whose task is pending or in progress.
Status read_task_related(db::Connection& conn, std::string_view project_id, std::vector<SelectionCandidate>& out) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT cn.id, cn.scope_level, cn.updated_at, cn.created_at FROM context_node cn "
      "WHERE cn.project_id = ?1 AND cn.active = 1 AND cn.task_id IS NOT NULL AND {}",
      kTaskRelated));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(project_id); !s) return s;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    SelectionCandidate candidate;
    if (auto s = read_candidate(*stmt, candidate); !s) return s;
    // The WHERE clause has already tested the task's status. full_text is left unset, which is how
    // score_selection tells these nodes from matches.
    candidate.task_related = true;
    out.push_back(std::move(candidate));
  }
}

// The walkable edges leaving these nodes towards an active node of the project, grouped by
// source; each source's edges in row order, the order of a single node's lookup through the
// source index. A few statements in all, each running from the listed sources (CROSS JOIN fixes
// that order) rather than from the project's every node.
Result<std::unordered_map<std::string, std::vector<EdgeWalk>>> read_walkable_edges(
    db::Connection& conn, std::string_view project_id, const std::vector<SelectionCandidate>& sources) {
  struct Row {
    int64_t rowid;
    std::string source;
    EdgeWalk walk;
  };
  std::vector<Row> rows;
  // With a batch size of B and 2B + 1 sources this runs three statements, the last with a single
  // id. No sources means no statement.
  for (std::size_t start = 0; start < sources.size(); start += kIdBatch) {
    const std::size_t count = std::min(kIdBatch, sources.size() - start);
    auto stmt = conn.prepare(fmt::format(
        "SELECT e.rowid, e.source_node_id, e.target_node_id, e.confidence FROM context_edge e "
        "CROSS JOIN context_node t ON t.id = e.target_node_id "
        "WHERE e.relationship IN ('depends_on', 'related_to') AND t.project_id = ? AND t.active = 1 "
        "AND e.source_node_id IN ({})",
        placeholders(count)));
    if (!stmt) return fail(stmt.error());
    // The placeholders carry no numbers, so values are bound in the order they stand in the text:
    // the project first, then the ids of this batch.
    int index = 1;
    if (auto s = stmt->bind(index++, project_id); !s) return fail(s.error());
    for (std::size_t i = start; i < start + count; ++i) {
      if (auto s = stmt->bind(index++, sources[i].id); !s) return fail(s.error());
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Row read;
      Status s;
      if (!(s = db::take(stmt->int64(0), read.rowid)) || !(s = db::take(stmt->text(1), read.source)) ||
          !(s = db::take(stmt->text(2), read.walk.target_node_id)) ||
          !(s = db::take(stmt->optional_real(3), read.walk.confidence))) {
        return fail(s.error());
      }
      rows.push_back(std::move(read));
    }
  }
  // Rows arrive batch by batch, in the order each statement finds them. Sorting by rowid makes the
  // order of a source's edges independent of where the batches were cut.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  std::unordered_map<std::string, std::vector<EdgeWalk>> grouped;
  for (auto& row : rows) grouped[row.source].push_back(std::move(row.walk));
  return grouped;
}

}  // namespace

double scope_weight(std::string_view scope_level) {
  if (scope_level == "feature") return 0.05;
  if (scope_level == "domain") return 0.03;
  if (scope_level == "project") return 0.015;
  return 0.0;
}

// The fields are filled by position, so this list must follow the declaration order of
// ScoredContextItem.
ScoredContextItem build_scored_item(const ContextNode& node, double score) {
  return {node.id, node.name, node.type, node.scope_level, node.scope_name, node.content, score};
}

void upsert_scored(ScoredMap& items, ScoredContextItem item) {
  auto found = items.find(item.id);
  if (found == items.end()) {
    // The key is copied before the item is moved, because the move may leave item.id empty.
    std::string id = item.id;
    items.emplace(std::move(id), std::move(item));
  } else if (item.score > found->second.score) {
    // The whole item is replaced, not only its score. On an equal score the item already stored
    // stays.
    found->second = std::move(item);
  }
}

// Reads the edges of one node. Unlike read_walkable_edges it does not look at the target, so an
// edge to an inactive node or to another project's node is returned too.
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
  // A failed query and a task that does not exist both count as not related; the caller sees no
  // error.
  if (!status || !*status) return false;
  return **status == "in_progress" || **status == "pending";
}

Result<SelectionReads> read_selection(db::Connection& conn, std::string_view project_id, std::string_view intent) {
  SelectionReads reads;
  const auto tokens = helpers::extract_tokens(intent);
  // An intent without tokens selects nothing at all, not even nodes of open tasks, because those
  // are read further down.
  if (tokens.empty()) return reads;

  auto words = expand_words(conn, project_id, tokens);
  if (!words) return fail(words.error());
  std::string joined;
  for (const auto& word : *words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::vector<double> raw_scores;
  if (auto s = read_matched(conn, project_id, db::search::sanitize_fts_query(joined), reads.candidates, raw_scores);
      !s) {
    return fail(s.error());
  }
  // Every match is divided by the best one, when that is above 0.
  const double best = raw_scores.empty() ? 0.0 : *std::max_element(raw_scores.begin(), raw_scores.end());
  // Raw scores 4 and 1 become 1.0 and 0.25. When the best is 0 or below, dividing by it would fail
  // or turn the order round, so the divisor is 1 and the clamp brings negative scores to 0.
  const double normaliser = best > 0 ? best : 1.0;
  std::unordered_set<std::string> matched;
  // This must run before more candidates are added and sorted, while the indexes still agree with
  // raw_scores. The set keeps copies of the ids because the vector is changed afterwards.
  for (std::size_t i = 0; i < reads.candidates.size(); ++i) {
    reads.candidates[i].full_text = std::clamp(raw_scores[i] / normaliser, 0.0, 1.0);
    matched.insert(reads.candidates[i].id);
  }

  std::vector<SelectionCandidate> related;
  if (auto s = read_task_related(conn, project_id, related); !s) return fail(s.error());
  for (auto& candidate : related) {
    // A node that is both a match and on an open task is already in the list with task_related set
    // by read_matched, so the second copy is dropped.
    if (!matched.contains(candidate.id)) reads.candidates.push_back(std::move(candidate));
  }
  // The order matters beyond this function: score_selection walks the candidates in it, and the
  // first node scored wins a tie. The id settles equal creation times.
  std::sort(reads.candidates.begin(), reads.candidates.end(),
            [](const SelectionCandidate& a, const SelectionCandidate& b) {
              if (a.created_at != b.created_at) return a.created_at < b.created_at;
              return a.id < b.id;
            });

  // Read after the merge, so that nodes found only through their task pass score along their edges
  // as well.
  auto edges = read_walkable_edges(conn, project_id, reads.candidates);
  if (!edges) return fail(edges.error());
  reads.edges = std::move(*edges);
  return reads;
}

std::vector<RankedNode> score_selection(const SelectionReads& reads, std::size_t limit, int64_t today) {
  // The keys are views into the strings held by reads, which must not change while this function
  // runs.
  std::unordered_map<std::string_view, double> scores;
  std::vector<std::string_view> order;  // first-scored order, which the stable sort keeps for ties
  // Keeps the highest score a node gets from any route, not the sum. A later, better score does
  // not move the node's place in order.
  auto upsert = [&](std::string_view id, double score) {
    auto [found, inserted] = scores.emplace(id, score);
    if (inserted) {
      order.push_back(id);
    } else if (score > found->second) {
      found->second = score;
    }
  };
  for (const auto& node : reads.candidates) {
    const bool matched = node.full_text.has_value();
    const bool related = node.task_related;
    if (!matched && !related) continue;
    // An age of 15 days gives 0.1 * (1 - 15/30) = 0.05; from 30 days on the recency part is 0.
    const double age = std::min<double>(helpers::days_since(node.updated_at, today), kRecencyDays);
    const double recency = kRecencyWeight * std::max(0.0, 1.0 - age / kRecencyDays);
    const double score = recency + ((matched ? kFullTextWeight * *node.full_text : 0.0) + (related ? kTaskBoost : 0.0)) +
                         scope_weight(node.scope_level);
    upsert(node.id, score);

    auto walks = reads.edges.find(node.id);
    if (walks == reads.edges.end()) continue;
    // Score travels one step only: what a node receives through an edge is never passed on, since
    // this uses the node's own score. With 0.8 the share is 0.4; an edge of confidence 0.5 hands
    // over 0.2, one without a confidence the full 0.4, and one of 0.1 gives 0.04, which is under
    // the floor and dropped.
    const double passed_share = score * kPassShare;
    for (const auto& edge : walks->second) {
      const double passed = edge.confidence.value_or(1.0) * passed_share;
      if (passed > kPassFloor) upsert(edge.target_node_id, passed);
    }
  }

  std::vector<RankedNode> ranked;
  ranked.reserve(order.size());
  // The ids are copied into strings here, so the result does not depend on reads staying alive.
  for (auto id : order) ranked.push_back({std::string(id), scores.at(id)});
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedNode& a, const RankedNode& b) {
    if (std::isnan(a.score) || std::isnan(b.score)) return false;
    return a.score > b.score;
  });
  // Cut before the nodes are loaded, so read_scored_items fetches at most limit nodes. A limit of
  // 0 gives an empty list.
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

Result<std::vector<ScoredContextItem>> read_scored_items(db::Connection& conn, std::string_view project_id,
                                                         const std::vector<RankedNode>& ranked) {
  std::vector<std::string> ids;
  ids.reserve(ranked.size());
  for (const auto& node : ranked) ids.push_back(node.id);
  auto nodes = context_engine::node_batch::read_nodes(conn, ids);
  if (!nodes) return fail(nodes.error());
  std::vector<ScoredContextItem> items;
  items.reserve(ranked.size());
  // Walks ranked instead of the loaded nodes, because the ranking order has to survive the lookup
  // by id.
  for (const auto& node : ranked) {
    auto found = nodes->find(node.id);
    // A node that is gone, inactive or of another project is left out and not replaced by the next
    // in rank, so the answer can be shorter than the limit.
    if (found == nodes->end() || found->second.project_id != project_id || !found->second.active) continue;
    items.push_back(build_scored_item(found->second, node.score));
  }
  return items;
}

Result<std::vector<ScoredContextItem>> select_context(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent, std::size_t limit) {
  return select_context_at(conn, project_id, intent, limit, helpers::today_day_number());
}

// Taking the day as a parameter makes the ranking repeatable: the same data, intent, limit and day
// give the same scores.
Result<std::vector<ScoredContextItem>> select_context_at(db::Connection& conn, std::string_view project_id,
                                                         std::string_view intent, std::size_t limit, int64_t today) {
  auto reads = read_selection(conn, project_id, intent);
  if (!reads) return fail(reads.error());
  return read_scored_items(conn, project_id, score_selection(*reads, limit, today));
}

}  // namespace quorvane::context_engine::context_selection
