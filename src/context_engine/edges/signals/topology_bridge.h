// The "topology_bridge" signal: code relations between files that context nodes govern.
//
// Every topology edge of the project (whatever its relation) that starts in a file governed by
// node F and ends at code defined in a file governed by node T counts one bridge F → T, for
// every such pair of distinct nodes. Each pair of active nodes with bridges is proposed as
// "depends_on" with score min(count / 5, 1) and evidence {"bridge_count", "sample_imports": the
// first five bridging rows as {"from_file", "symbol", "to_file"}}. Paths compare exactly. The
// rows come from the signal context (load_topology_edges_with_files, read while the context is
// built); a failed read is the one error "topology_bridge: {}" and no candidates. Prepared, it
// indexes the rows by the file they start in, and counts one source node's bridges at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/edges/signal.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::edges::signals {

using signal::TopologyEdgeRow;

// requires: main read.
Result<std::vector<TopologyEdgeRow>> load_topology_edges_with_files(db::Connection& conn,
                                                                     std::string_view project_id);

class TopologyBridgeSignal final : public signal::Signal {
 public:
  static constexpr std::string_view kName = "topology_bridge";
  std::string_view name() const override { return kName; }
  signal::SignalResult evaluate(const signal::SignalContext& context) const override;
  signal::PreparedSignal prepare(const signal::SignalContext& context) const override;
};

}  // namespace quorvane::context_engine::edges::signals
