#include "context_engine/edges/deriver.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "context_engine/edges/signal_context.h"
#include "context_engine/edges/signals/content_reference.h"
#include "context_engine/edges/signals/mapping_overlap.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "db/context_edge.h"
#include "db/edge_change_event.h"
#include "db/edge_derive_run.h"
#include "logging/log.h"

namespace quorvane::context_engine::edges::deriver {

namespace {

using signal::Relation;

struct WeightRow {
  std::string_view signal;
  double weight;
};

constexpr WeightRow kDependsOnWeights[] = {{signals::TopologyBridgeSignal::kName, 0.55},
                                           {signals::ContentReferenceSignal::kName, 0.45}};
constexpr WeightRow kRelatedToWeights[] = {{signals::MappingOverlapSignal::kName, 1.0}};

struct MergeKey {
  std::string source;
  std::string target;
  Relation relation;
  bool operator==(const MergeKey&) const = default;
};

struct MergeKeyHash {
  std::size_t operator()(const MergeKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.source);
    h ^= std::hash<std::string>{}(key.target) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (static_cast<std::size_t>(key.relation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct AcceptedEntry {
  const MergeKey* key;
  double confidence;
  std::string signals_json;
};

using EdgeTriple = std::tuple<std::string, std::string, std::string>;

}  // namespace

double weigh(Relation relation, const std::map<std::string, double>& scores) {
  const auto rows = relation == Relation::DependsOn ? std::span<const WeightRow>(kDependsOnWeights)
                                                    : std::span<const WeightRow>(kRelatedToWeights);
  double weight_sum = 0.0;
  double weighted = 0.0;
  for (const auto& row : rows) {
    auto score = scores.find(std::string(row.signal));
    if (score == scores.end()) continue;
    if (row.signal == signals::ContentReferenceSignal::kName && score->second < kContentReferenceFloor) continue;
    weight_sum += row.weight;
    weighted += score->second * row.weight;
  }
  if (weight_sum == 0.0) return 0.0;
  return std::min(weighted / weight_sum, 1.0);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EdgeDeriver EdgeDeriver::with_default_signals() {
  std::vector<std::unique_ptr<signal::Signal>> list;
  list.push_back(std::make_unique<signals::TopologyBridgeSignal>());
  list.push_back(std::make_unique<signals::MappingOverlapSignal>());
  list.push_back(std::make_unique<signals::ContentReferenceSignal>());
  return EdgeDeriver(std::move(list));
}

Result<EdgeDeriveResult> EdgeDeriver::derive_full(db::Connection& conn, std::string_view project_id,
                                                  topology::DeriveTrigger trigger) const {
  auto context = signal_context::build_signal_context(conn, project_id);
  if (!context) return fail(context.error());

  EdgeDeriveResult result;
  nlohmann::json stats = nlohmann::json::object();
  std::set<std::string, std::less<>> ran;
  std::vector<signal::EdgeCandidate> combined;
  for (const auto& sig : signals_) {
    const std::string name(sig->name());
    signal::SignalResult output;
    try {
      output = sig->evaluate(conn, project_id, *context);
    } catch (...) {
      // One failing signal costs only its own contribution.
      result.errors.push_back(fmt::format("{}: panicked during evaluate", name));
      continue;
    }
    ran.insert(name);
    stats[name] = output.candidates.size();
    for (auto& error : output.errors) result.errors.push_back(std::move(error));
    for (auto& candidate : output.candidates) combined.push_back(std::move(candidate));
  }
  std::erase_if(combined, [](const signal::EdgeCandidate& c) { return c.source_node_id == c.target_node_id; });

  // Merged in first-seen order, so edges are written in a stable order.
  std::unordered_map<MergeKey, std::size_t, MergeKeyHash> merged_at;
  std::vector<std::pair<MergeKey, MergedCandidate>> merged;
  for (auto& candidate : combined) {
    MergeKey key{std::move(candidate.source_node_id), std::move(candidate.target_node_id), candidate.relation};
    auto [at, fresh] = merged_at.try_emplace(key, merged.size());
    if (fresh) merged.emplace_back(std::move(key), MergedCandidate{});
    MergedCandidate& entry = merged[at->second].second;
    const std::string name(candidate.signal);
    entry.scores[name] = candidate.score;
    entry.evidence[name] = nlohmann::json{{"evidence", std::move(candidate.evidence)}, {"score", candidate.score}};
  }
  combined.clear();
  merged_at.clear();

  std::vector<AcceptedEntry> accepted;
  std::set<EdgeTriple> kept;
  for (const auto& [key, entry] : merged) {
    const double confidence = weigh(key.relation, entry.scores);
    if (confidence < kConfidenceThreshold) {
      ++result.candidates_below_threshold;
      continue;
    }
    accepted.push_back(AcceptedEntry{&key, confidence, compact_json(entry.evidence)});
    kept.emplace(key.source, key.target, std::string(signal::relation_text(key.relation)));
  }

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail_other(fmt::format("tx: {}", tx.error().message()));
  auto run = db::edge_derive_run::open_edge_derive_run(conn, project_id, topology::trigger_text(trigger));
  if (!run) return fail(run.error());
  result.run_id = run->id;

  // The edges already stored and the pending removals are read once, and every write reuses
  // one prepared statement: a derive writes tens of thousands of rows on large graphs.
  auto stored_edges = db::context_edge::list_edges_from_project(conn, project_id);
  if (!stored_edges) return fail(stored_edges.error());
  std::map<EdgeTriple, const db::context_edge::ContextEdge*> stored_by_triple;
  for (const auto& edge : *stored_edges) {
    stored_by_triple.emplace(EdgeTriple{edge.source_node_id, edge.target_node_id, edge.relationship}, &edge);
  }
  auto edge_writer = db::context_edge::AutoEdgeWriter::prepare(conn);
  if (!edge_writer) return fail(edge_writer.error());

  for (const auto& entry : accepted) {
    const std::string_view relationship = signal::relation_text(entry.key->relation);
    auto existing =
        stored_by_triple.find(EdgeTriple{entry.key->source, entry.key->target, std::string(relationship)});
    if (existing == stored_by_triple.end()) {
      if (auto s = edge_writer->create(entry.key->source, entry.key->target, relationship, entry.confidence,
                                       entry.signals_json);
          !s) {
        return fail(s.error());
      }
      ++result.edges_added;
    } else if (existing->second->origin == "auto") {
      if (auto s = edge_writer->refresh(existing->second->id, entry.confidence, entry.signals_json); !s) {
        return fail(s.error());
      }
      ++result.edges_refreshed;
    } else if (existing->second->origin != "manual" && existing->second->origin != "novicoder") {
      logging::warn("context_edge with unknown origin; skipping",
                    {{"edge_id", existing->second->id}, {"origin", existing->second->origin}});
    }
  }

  auto pending_removals = db::edge_change_event::pending_removal_edge_ids(conn, project_id);
  if (!pending_removals) return fail(pending_removals.error());
  auto event_writer = db::edge_change_event::EdgeChangeEventWriter::prepare(conn);
  if (!event_writer) return fail(event_writer.error());
  // The automatic edges as they stood before this run's writes: edges created just now are
  // all kept, and refreshing changes no triple.
  for (const auto& edge : *stored_edges) {
    if (edge.origin != "auto") continue;
    if (kept.contains(EdgeTriple{edge.source_node_id, edge.target_node_id, edge.relationship})) continue;
    const auto stored = nlohmann::json::parse(edge.signals_json, nullptr, false);
    if (stored.is_discarded() || !stored.is_object() || stored.empty()) {
      logging::warn("auto edge has empty/unparseable signals_json; skipping removal sweep for this edge",
                    {{"edge_id", edge.id}});
      continue;
    }
    // Evidence from signals that did not run this time was not re-examined.
    bool reexamined = false;
    for (const auto& item : stored.items()) reexamined = reexamined || ran.contains(item.key());
    if (!reexamined) continue;
    if (pending_removals->contains(edge.id)) continue;
    db::edge_change_event::CreateEdgeChangeEvent proposal;
    proposal.project_id = std::string(project_id);
    proposal.derive_run_id = result.run_id;
    proposal.source_node_id = edge.source_node_id;
    proposal.target_node_id = edge.target_node_id;
    proposal.relationship = edge.relationship;
    proposal.action = db::edge_change_event::EdgeChangeAction::Remove;
    proposal.confidence = edge.confidence;
    proposal.signals_json = edge.signals_json;
    proposal.prior_edge_id = edge.id;
    if (auto s = event_writer->create(proposal); !s) return fail(s.error());
    pending_removals->insert(edge.id);
    ++result.removals_proposed;
  }

  db::edge_derive_run::EdgeDeriveRunClose close;
  close.id = result.run_id;
  close.edges_added = result.edges_added;
  close.edges_refreshed = result.edges_refreshed;
  close.removals_proposed = result.removals_proposed;
  close.candidates_below_threshold = result.candidates_below_threshold;
  close.signal_stats_json = compact_json(stats);
  close.errors_json = compact_json(nlohmann::json(result.errors));
  if (auto s = db::edge_derive_run::close_edge_derive_run(conn, close); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail_other(fmt::format("commit: {}", s.error().message()));
  return result;
}

}  // namespace quorvane::context_engine::edges::deriver
