// The "mapping_overlap" signal: context nodes that govern the same files.
//
// Two active nodes whose file sets overlap with a Jaccard index of at least 0.1 are proposed as
// "related_to" in both directions (the earlier node's direction first), with score = jaccard and
// evidence {"intersection_count", "jaccard", "sample_shared_files" (up to five), "union_count"}.
// Prepared, it indexes which nodes govern each file; a source node's partners are then counted
// through the index over its own files, skipping partners whose size alone rules the pair out
// (more than ten times larger or smaller than the source), so the cost follows the files shared by nodes of
// comparable size and nothing is held beyond the batch of sources asked for.
// evaluate's candidates come grouped by the first node in node order, then by the second node in node
// order; the sampled files are the first shared ones in the first node's set order. It reads no
// database and never fails.
#pragma once

#include "context_engine/edges/signal.h"

namespace quorvane::context_engine::edges::signals {

class MappingOverlapSignal final : public signal::Signal {
 public:
  static constexpr std::string_view kName = "mapping_overlap";
  std::string_view name() const override { return kName; }
  signal::SignalResult evaluate(const signal::SignalContext& context) const override;
  signal::PreparedSignal prepare(const signal::SignalContext& context) const override;
};

}  // namespace quorvane::context_engine::edges::signals
