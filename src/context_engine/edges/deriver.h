// The edge deriver: keeps a project's automatic context edges in step with the evidence.
//
// derive_full builds the signal context, runs every signal in order (one that throws is
// recorded as "{name}: panicked during evaluate" and left out; one that reports errors still
// counts as having run), drops self-pairs, merges candidates per (source, target, relation)
// (a later candidate of the same signal replaces the earlier), and weighs each key:
//   depends_on: topology_bridge 0.55, content_reference 0.45 (only when its score is >= 0.3);
//   related_to: mapping_overlap 1.0.
// Confidence = weighted sum / weight sum (0 without weights), capped at 1; keys reaching 0.6
// are written in one "BEGIN DEFERRED" transaction: created as 'auto' edges, or refreshed when
// an 'auto' edge exists; manual and novicoder edges are never touched. An automatic edge not
// kept whose stored evidence names a signal that ran gets one pending removal proposal (never
// a deletion). The run row (counters, per-signal candidate counts, errors) is written in the
// same transaction; any storage failure rolls everything back and is returned. The caller
// holds the main database lock and has no transaction open. All reads, the repository walk and
// the scoring happen before the transaction begins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_engine/edges/signal.h"
#include "context_engine/topology/derive_trigger.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::edges::deriver {

inline constexpr double kConfidenceThreshold = 0.6;
inline constexpr double kContentReferenceFloor = 0.3;

struct MergedCandidate {
  std::map<std::string, double> scores;
  nlohmann::json evidence = nlohmann::json::object();
};

struct EdgeDeriveResult {
  std::string run_id;
  std::vector<std::string> errors;
  int64_t edges_added = 0;
  int64_t edges_refreshed = 0;
  int64_t removals_proposed = 0;
  int64_t candidates_below_threshold = 0;
};

// The confidence of a merged candidate under its relation's weights.
double weigh(signal::Relation relation, const std::map<std::string, double>& scores);

// The compact JSON text of evidence: sorted members, non-finite numbers as null, and bytes
// that are not UTF-8 replaced rather than refused.
std::string compact_json(const nlohmann::json& value);

class EdgeDeriver {
 public:
  explicit EdgeDeriver(std::vector<std::unique_ptr<signal::Signal>> signals) : signals_(std::move(signals)) {}
  // The three signals in their order: topology_bridge, mapping_overlap, content_reference.
  static EdgeDeriver with_default_signals();

  Result<EdgeDeriveResult> derive_full(db::Connection& conn, std::string_view project_id,
                                       topology::DeriveTrigger trigger) const;

 private:
  std::vector<std::unique_ptr<signal::Signal>> signals_;
};

}  // namespace quorvane::context_engine::edges::deriver
