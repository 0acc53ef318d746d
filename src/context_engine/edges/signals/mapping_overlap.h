// The "mapping_overlap" signal: context nodes that govern the same files.
//
// Two active nodes whose file sets overlap with a Jaccard index of at least 0.1 are proposed as
// "related_to" in both directions (the earlier node's direction first), with score = jaccard and
// evidence {"intersection_count", "jaccard", "sample_shared_files" (up to five), "union_count"}.
// Only pairs that can pass are ever looked at: a pair is met from its smaller node, through an
// index from each file to the nodes governing it, probing only the smaller node's rarest files
// (a passing pair must share one of them) and only partners at most ten times its size (a larger
// one cannot pass); each pair met is counted exactly. The cost follows the nodes, their files and
// the pairs met, which the filters keep close to the pairs that pass: neither the square of the
// node count nor every pair sharing some file.
// Candidates come grouped by the first node in node order, then by the second node in node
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
};

}  // namespace quorvane::context_engine::edges::signals
