// The "topology_bridge" signal: code relations between files that context nodes govern.
//
// Every topology edge of the project (whatever its relation) that starts in a file governed by
// node F and ends at code defined in a file governed by node T counts one bridge F → T, for
// every such pair of distinct nodes. Each pair of active nodes with bridges is proposed as
// "depends_on" with score min(count / 5, 1) and evidence {"bridge_count", "sample_imports": the
// first five bridging rows as {"from_file", "symbol", "to_file"}}. Paths compare exactly. A
// failed topology read is the one error "topology_bridge: {}" and no candidates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/edges/signal.h"

namespace quorvane::context_engine::edges::signals {

struct TopologyEdgeRow {
  std::optional<std::string> source_file;
  std::optional<std::string> target_source_file;
  std::string target_name;
};

Result<std::vector<TopologyEdgeRow>> load_topology_edges_with_files(db::Connection& conn,
                                                                     std::string_view project_id);

class TopologyBridgeSignal final : public signal::Signal {
 public:
  static constexpr std::string_view kName = "topology_bridge";
  std::string_view name() const override { return kName; }
  signal::SignalResult evaluate(db::Connection& conn, std::string_view project_id,
                                const signal::SignalContext& context) const override;
};

}  // namespace quorvane::context_engine::edges::signals
