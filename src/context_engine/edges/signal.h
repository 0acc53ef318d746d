// The contract between the edge deriver and its signals.
//
// A signal is one independent source of evidence that two context nodes belong together: given
// the project's SignalContext (active nodes, their mappings, the repository files each node
// governs, the topology edges and the taxonomy synonyms of the node names, built once per run)
// it proposes directed EdgeCandidates with a raw score in [0, 1] and free-form evidence.
// evaluate computes from the context alone and never touches the database, so a run evaluates
// its signals without holding the main database lock. It never fails as a call: problems a
// signal survives come back as texts in `errors`; anything that escapes it is caught by the
// deriver. Signals keep no state.
//
// A run never holds every candidate at once: prepare builds what a signal needs from the context
// once, and the SignalPass it answers then hands out the candidates source by source (those whose
// source is an active node at positions [begin, end) of the context, and with `rest` those whose
// source is no active node), so the deriver merges, weighs and writes one batch of sources at a
// time. A signal that only implements evaluate is prepared by evaluating it once and splitting
// its candidates by source. evaluate of a signal that prepares is all its sources at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context_node.h"
#include "db/file_mapping.h"

namespace quorvane::context_engine::edges::signal {

// The only relationships derivation writes or proposes for removal.
enum class Relation { DependsOn, RelatedTo };

std::string_view relation_text(Relation relation);

struct EdgeCandidate {
  std::string source_node_id;
  std::string target_node_id;
  Relation relation = Relation::DependsOn;
  double score = 0.0;
  std::string_view signal;  // the proposing signal's name()
  nlohmann::json evidence;  // copied unchanged into the edge's signals_json
};

struct SignalResult {
  std::vector<EdgeCandidate> candidates;
  std::vector<std::string> errors;
};

// One topology edge with the file it was found in and the file defining the code it points to.
struct TopologyEdgeRow {
  std::optional<std::string> source_file;
  std::optional<std::string> target_source_file;
  std::string target_name;
};

// The taxonomy synonyms of one non-empty name field, or the text of the error the lookup met.
struct FieldSynonyms {
  std::string field;  // the field's stored text
  std::vector<std::string> synonyms;
  std::optional<std::string> error;
};

struct SignalContext {
  // Active nodes, oldest first.
  std::vector<db::context_node::ContextNode> nodes;
  // Every mapping of the project under its node (inactive nodes included), oldest first.
  std::unordered_map<std::string, std::vector<db::file_mapping::FileMapping>> mappings_by_node;
  // For every node with mappings: the repository paths its patterns match ("/" separators);
  // without a repository connection, the pattern texts themselves.
  std::unordered_map<std::string, std::unordered_set<std::string>> node_files;
  // Every topology edge of the project, in the order the store returned them; when reading
  // them failed, no rows and the error's text.
  std::vector<TopologyEdgeRow> topology_edges;
  std::optional<std::string> topology_error;
  // For each node of `nodes`, at the same position: the synonyms of its name, then of its
  // scope name, each only when the field is not empty.
  std::vector<std::vector<FieldSynonyms>> synonyms;
};

class SignalPass {
 public:
  virtual ~SignalPass() = default;
  // Appends the candidates whose source is the active node at a position in [begin, end), and
  // with `rest` those whose source is none of the active nodes.
  virtual void emit(std::size_t begin, std::size_t end, bool rest, std::vector<EdgeCandidate>& out) const = 0;
};

struct PreparedSignal {
  std::unique_ptr<SignalPass> pass;  // never null
  std::vector<std::string> errors;
};

class Signal {
 public:
  virtual ~Signal() = default;
  virtual std::string_view name() const = 0;
  virtual SignalResult evaluate(const SignalContext& context) const = 0;
  // By default: evaluate once, the candidates kept by source.
  virtual PreparedSignal prepare(const SignalContext& context) const;
};

// evaluate of a signal that prepares: every source at once.
SignalResult evaluate_prepared(const Signal& signal, const SignalContext& context);

}  // namespace quorvane::context_engine::edges::signal
