// The "mapping_overlap" signal: context nodes that govern the same files.
//
// Two active nodes whose file sets overlap with a Jaccard index of at least 0.1 are proposed as
// "related_to" in both directions (the earlier node's direction first), with score = jaccard and
// evidence {"intersection_count", "jaccard", "sample_shared_files" (up to five), "union_count"}.
// Pairs are found through an index from each file to the nodes that govern it, so only pairs
// that share a file are ever looked at: the cost follows the number of shared (file, node,
// node) triples, not the square of the node count. Candidates come grouped by the first node
// in node order, then by the second node in node order. It reads no database and never fails.
#pragma once

#include "context_engine/edges/signal.h"

namespace quorvane::context_engine::edges::signals {

class MappingOverlapSignal final : public signal::Signal {
 public:
  static constexpr std::string_view kName = "mapping_overlap";
  std::string_view name() const override { return kName; }
  signal::SignalResult evaluate(const signal::SignalContext& context) const override;
};

}  // namespace quorvane::context_engine::edges::signals
