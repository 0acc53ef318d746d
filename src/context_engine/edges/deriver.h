// The edge deriver: keeps a project's automatic context edges in step with the evidence.
//
// A run is three phases, so that the main database lock is held only where the database is
// written: read (the signal inputs of signal_context and every edge of the project), compute
// (no database: the repository walk, every signal, the merge and the weighing) and write.
//
// A signal that throws is recorded and left out; keys reaching 0.6 confidence are written as
// 'auto' edges (manual and novicoder edges are never touched), and an automatic edge no longer
// supported gets a pending removal proposal, never a deletion. write checks the database again:
// a project deleted meanwhile is "project not found: {}"; a storage failure rolls the
// transaction back and is returned.
// How it does this, and why: NOTES.md in context_engine ("Edge deriver").
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_engine/edges/signal.h"
#include "context_engine/edges/signal_context.h"
#include "context_engine/topology/derive_trigger.h"
#include "core/error.h"
#include "core/thread_clock.h"
#include "db/context_edge.h"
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
  // Nothing was derived: the newest run had finished from the same inputs (run_id is that run).
  bool skipped = false;
  // The run went on with an earlier run's record from the batch it had reached.
  bool resumed = false;
  // How derive_full(with_db, ...) held the lock to write, each hold timed from inside it (a wait
  // for the lock is not in it).
  LockHolds holds;
};

// The database as a run read it.
struct EdgeDeriveInputs {
  signal_context::SignalInputs signals;
  std::vector<db::context_edge::ContextEdge> stored_edges;  // every edge leaving a node of the project
};

struct AcceptedEdge {
  std::string source_node_id;
  std::string target_node_id;
  signal::Relation relation = signal::Relation::DependsOn;
  double confidence = 0.0;
  std::string signals_json;
};

// What a run computed, with what it read, ready to be written.
struct ComputedEdges {
  std::vector<AcceptedEdge> accepted;  // in the order first proposed
  std::set<std::string, std::less<>> ran;  // signals whose evaluate returned
  std::string signal_stats_json;
  std::vector<std::string> errors;
  int64_t candidates_below_threshold = 0;
  std::unordered_map<std::string, bool> node_active;
  std::vector<db::context_edge::ContextEdge> stored_edges;
};

// Lends the main database connection to `use` while holding its lock.
using WithDb = std::function<void(const std::function<void(db::Connection&)>& use)>;

// Runs, when installed, after a run has computed and before it takes the lock to write: a seam
// that lets tests hold a run between its phases. Answers the gate it replaces.
using WriteGate = std::function<void(std::string_view project_id)>;
WriteGate install_write_gate(WriteGate gate);

// Runs, when installed, after each committed step of a run's write but the last (with the
// number of steps committed so far), while the lock is free: the same kind of seam.
using StepGate = std::function<void(std::string_view project_id, std::size_t steps_committed)>;
StepGate install_step_gate(StepGate gate);

// Rows a write step creates, refreshes or sweeps at most, and the time a whole step (its commit
// included) aims to keep to, so that no hold of the lock grows with the graph.
inline constexpr std::size_t kWriteChunkRows = 1000;
inline constexpr std::chrono::milliseconds kWriteStepTime{10};
// Active source nodes whose candidates derive_full(with_db, ...) merges and writes together.
inline constexpr std::size_t kBatchSources = 256;

// What a run does when the project's newest run finished from the same inputs.
enum class Unchanged { Derive, Skip };

// A digest of everything a run derives from (the context's nodes, files, topology rows and
// synonyms, which nodes are active, the signals and the batch size).
std::string inputs_digest(const signal::SignalContext& context, const std::unordered_map<std::string, bool>& node_active,
                          const std::vector<std::string_view>& signal_names, std::size_t batch_sources);

// The confidence of a merged candidate under its relation's weights.
double weigh(signal::Relation relation, const std::map<std::string, double>& scores);

// The compact JSON text of evidence: sorted members, non-finite numbers as null, and bytes
// that are not UTF-8 replaced rather than refused.
std::string compact_json(const nlohmann::json& value);

class EdgeDeriver {
 public:
  explicit EdgeDeriver(std::vector<std::unique_ptr<signal::Signal>> signals, std::size_t write_chunk_rows = kWriteChunkRows,
                       std::chrono::milliseconds write_step_time = kWriteStepTime,
                       std::size_t batch_sources = kBatchSources)
      : signals_(std::move(signals)),
        write_chunk_rows_(write_chunk_rows),
        write_step_time_(write_step_time),
        batch_sources_(std::max<std::size_t>(batch_sources, 1)) {}
  // The three signals in their order: topology_bridge, mapping_overlap, content_reference.
  static EdgeDeriver with_default_signals();

  // requires: main read.
  Result<EdgeDeriveInputs> read(db::Connection& conn, std::string_view project_id) const;
  ComputedEdges compute(EdgeDeriveInputs inputs) const;
  // requires: main lock.
  Result<EdgeDeriveResult> write(db::Connection& conn, std::string_view project_id, topology::DeriveTrigger trigger,
                                 const ComputedEdges& computed) const;

  // The three phases on one connection, the write in one transaction.
  // requires: main lock, with no transaction open.
  Result<EdgeDeriveResult> derive_full(db::Connection& conn, std::string_view project_id,
                                       topology::DeriveTrigger trigger) const;
  // Takes the lock (through with_db) only to learn the database's file and for each write step:
  // the read runs in one read transaction of a read-only connection of its own (under the lock
  // for a database in memory, or when no such connection opens). A run stopped between steps
  // leaves only complete edges and a run record without a completion time.
  // requires: no database lock: `with_db` takes the main lock for each step.
  Result<EdgeDeriveResult> derive_full(const WithDb& with_db, std::string_view project_id,
                                       topology::DeriveTrigger trigger, Unchanged unchanged = Unchanged::Derive) const;

 private:
  std::vector<std::unique_ptr<signal::Signal>> signals_;
  std::size_t write_chunk_rows_;
  std::chrono::milliseconds write_step_time_;
  std::size_t batch_sources_;
};

}  // namespace quorvane::context_engine::edges::deriver
