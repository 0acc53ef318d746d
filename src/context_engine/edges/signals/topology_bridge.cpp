#include "context_engine/edges/signals/topology_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr std::size_t kBridgeSamples = 5;

struct Bridge {
  int64_t count = 0;
  nlohmann::json samples = nlohmann::json::array();
};

struct NodePairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
    const std::size_t a = std::hash<std::string_view>{}(pair.first);
    return a ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

Result<TopologyEdgeRow> row_to_topology_edge_row(const db::Statement& row) {
  TopologyEdgeRow out;
  Status s;
  if (s = db::take(row.optional_text(0), out.source_file); !s) return fail(s.error());
  if (s = db::take(row.optional_text(1), out.target_source_file); !s) return fail(s.error());
  std::optional<std::string> name;
  if (s = db::take(row.optional_text(2), name); !s) return fail(s.error());
  out.target_name = name.value_or(std::string());
  return out;
}

}  // namespace

Result<std::vector<TopologyEdgeRow>> load_topology_edges_with_files(db::Connection& conn,
                                                                     std::string_view project_id) {
  return db::read_rows(conn,
                       "SELECT te.source_file, tn.source_file AS target_source_file, tn.name FROM topology_edge te "
                       "INNER JOIN topology_node tn ON tn.id = te.target_id WHERE te.project_id = ?1",
                       row_to_topology_edge_row, project_id);
}

signal::SignalResult TopologyBridgeSignal::evaluate(const signal::SignalContext& context) const {
  signal::SignalResult result;
  std::unordered_map<std::string_view, std::vector<std::string_view>> file_nodes;
  for (const auto& [node_id, files] : context.node_files) {
    for (const auto& path : files) file_nodes[path].push_back(node_id);
  }

  if (context.topology_error) {
    result.errors.push_back(fmt::format("topology_bridge: {}", *context.topology_error));
    return result;
  }

  // Pairs in the order first bridged, so candidates come out in a stable order.
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, NodePairHash> pair_index;
  std::vector<std::pair<std::pair<std::string_view, std::string_view>, Bridge>> bridges;
  for (const auto& row : context.topology_edges) {
    if (!row.source_file || !row.target_source_file) continue;
    const auto from = file_nodes.find(*row.source_file);
    if (from == file_nodes.end()) continue;
    const auto to = file_nodes.find(*row.target_source_file);
    if (to == file_nodes.end()) continue;
    for (const auto source : from->second) {
      for (const auto target : to->second) {
        if (source == target) continue;
        auto [at, fresh] = pair_index.try_emplace({source, target}, bridges.size());
        if (fresh) bridges.emplace_back(std::make_pair(source, target), Bridge{});
        Bridge& bridge = bridges[at->second].second;
        ++bridge.count;
        if (bridge.samples.size() < kBridgeSamples) {
          bridge.samples.push_back(nlohmann::json{
              {"from_file", *row.source_file}, {"symbol", row.target_name}, {"to_file", *row.target_source_file}});
        }
      }
    }
  }

  if (context.nodes.empty()) return result;
  std::unordered_set<std::string_view> active;
  for (const auto& node : context.nodes) active.insert(node.id);
  for (auto& [pair, bridge] : bridges) {
    if (!active.contains(pair.first) || !active.contains(pair.second)) continue;
    signal::EdgeCandidate candidate;
    candidate.source_node_id = std::string(pair.first);
    candidate.target_node_id = std::string(pair.second);
    candidate.relation = signal::Relation::DependsOn;
    candidate.score = std::min(static_cast<double>(bridge.count) / 5.0, 1.0);
    candidate.signal = kName;
    candidate.evidence = nlohmann::json{{"bridge_count", bridge.count}, {"sample_imports", std::move(bridge.samples)}};
    result.candidates.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace quorvane::context_engine::edges::signals
