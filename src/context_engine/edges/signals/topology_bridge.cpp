/*
 * Counts topology edges that lead from the files of one context node to the files of another and
 * proposes a dependency for each such pair. The loader reads the rows from the database, while the
 * signal itself takes them from the context. prepare builds a BridgePass that indexes files and
 * usable rows, and emit then joins the two indexes for each source asked for. The indexes hold
 * views into the context's strings and row numbers into its rows, so the context must outlive the
 * pass and stay unchanged.
 */
#include "context_engine/edges/signals/topology_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr std::size_t kBridgeSamples = 5;

// Columns are read by position, so their order must match the SELECT in
// load_topology_edges_with_files. A NULL file stays empty and BridgePass later skips the row,
// while a NULL name becomes an empty string. The first column that fails to read fails the row.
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
  // The inner join drops edges whose target id has no topology_node row.
  return db::read_rows(conn,
                       "SELECT te.source_file, tn.source_file AS target_source_file, tn.name FROM topology_edge te "
                       "INNER JOIN topology_node tn ON tn.id = te.target_id WHERE te.project_id = ?1",
                       row_to_topology_edge_row, project_id);
}

namespace {

// The rows indexed by the file they start in; a source node's bridges are counted when asked.
class BridgePass final : public signal::SignalPass {
 public:
  explicit BridgePass(const signal::SignalContext& context) : context_(context) {
    // node_files may name nodes that are not in context.nodes. They are indexed here as well, and
    // emit filters them out through active_.
    for (const auto& [node_id, files] : context.node_files) {
      for (const auto& path : files) file_nodes_[path].push_back(node_id);
    }
    for (std::size_t i = 0; i < context.nodes.size(); ++i) active_.insert(context.nodes[i].id);
    const auto& rows = context.topology_edges;
    for (uint32_t r = 0; r < rows.size(); ++r) {
      const auto& row = rows[r];
      if (!row.source_file || !row.target_source_file) continue;
      // A row is kept only if both its files belong to some node. emit relies on this when it
      // looks up the target file.
      if (!file_nodes_.contains(*row.source_file) || !file_nodes_.contains(*row.target_source_file)) continue;
      rows_from_[*row.source_file].push_back(r);
    }
  }

  void emit(std::size_t begin, std::size_t end, bool, std::vector<signal::EdgeCandidate>& out) const override {
    const auto& rows = context_.topology_edges;
    std::vector<uint32_t> from_rows;
    std::unordered_map<std::string_view, std::size_t> bridge_at;
    std::vector<std::pair<std::string_view, Counted>> bridges;
    for (std::size_t s = begin; s < end && s < context_.nodes.size(); ++s) {
      const std::string& source = context_.nodes[s].id;
      const auto files = context_.node_files.find(source);
      if (files == context_.node_files.end()) continue;
      from_rows.clear();
      // A row starts in exactly one file, so it is gathered at most once for a source, even when
      // the source governs many files.
      for (const auto& path : files->second) {
        if (auto listed = rows_from_.find(path); listed != rows_from_.end()) {
          from_rows.insert(from_rows.end(), listed->second.begin(), listed->second.end());
        }
      }
      if (from_rows.empty()) continue;
      // In row order, so each pair's samples are the first rows that counted for it.
      std::sort(from_rows.begin(), from_rows.end());
      bridge_at.clear();
      bridges.clear();
      for (uint32_t r : from_rows) {
        // The result of find is used unchecked because the constructor kept only rows whose target
        // file is in file_nodes_.
        const auto& targets = file_nodes_.find(*rows[r].target_source_file)->second;
        for (const auto target : targets) {
          // One row can count for several targets: if its target file is governed by the source
          // and two other active nodes, each of those two gains one bridge and the source none.
          if (target == source || !active_.contains(target)) continue;
          // bridges keeps the order in which targets were first met, which the hash map alone
          // would not, and the candidates come out in that order.
          auto [at, fresh] = bridge_at.try_emplace(target, bridges.size());
          if (fresh) bridges.emplace_back(target, Counted{});
          Counted& bridge = bridges[at->second].second;
          ++bridge.count;
          if (bridge.samples.size() < kBridgeSamples) bridge.samples.push_back(r);
        }
      }
      for (const auto& [target, bridge] : bridges) {
        nlohmann::json samples = nlohmann::json::array();
        for (uint32_t r : bridge.samples) {
          samples.push_back(nlohmann::json{{"from_file", *rows[r].source_file},
                                           {"symbol", rows[r].target_name},
                                           {"to_file", *rows[r].target_source_file}});
        }
        signal::EdgeCandidate& candidate = out.emplace_back();
        candidate.source_node_id = source;
        candidate.target_node_id = std::string(target);
        candidate.relation = signal::Relation::DependsOn;
        // Three bridges score 0.6. Seven score 1.0, with bridge_count still 7 but only five
        // samples.
        candidate.score = std::min(static_cast<double>(bridge.count) / 5.0, 1.0);
        candidate.signal = TopologyBridgeSignal::kName;
        candidate.evidence = nlohmann::json{{"bridge_count", bridge.count}, {"sample_imports", std::move(samples)}};
      }
    }
  }

 private:
  // Samples stay row numbers while counting, and the JSON is built only once the source's bridges
  // are complete.
  struct Counted {
    int64_t count = 0;
    std::vector<uint32_t> samples;  // row indices
  };
  const signal::SignalContext& context_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> file_nodes_;
  std::unordered_set<std::string_view> active_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> rows_from_;
};

// Stands in for BridgePass when the topology rows could not be read, so the prepared signal still
// has a pass to run, one that adds no candidates.
class NoBridges final : public signal::SignalPass {
 public:
  void emit(std::size_t, std::size_t, bool, std::vector<signal::EdgeCandidate>&) const override {}
};

}  // namespace

signal::PreparedSignal TopologyBridgeSignal::prepare(const signal::SignalContext& context) const {
  signal::PreparedSignal prepared;
  // The error is checked before BridgePass is built, so the rows are not indexed after a failed
  // read.
  if (context.topology_error) {
    prepared.errors.push_back(fmt::format("topology_bridge: {}", *context.topology_error));
    prepared.pass = std::make_unique<NoBridges>();
    return prepared;
  }
  prepared.pass = std::make_unique<BridgePass>(context);
  return prepared;
}

signal::SignalResult TopologyBridgeSignal::evaluate(const signal::SignalContext& context) const {
  return signal::evaluate_prepared(*this, context);
}

}  // namespace quorvane::context_engine::edges::signals
