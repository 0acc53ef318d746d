// The contract between the edge deriver and its signals.
//
// A signal is one independent source of evidence that two context nodes belong together: given
// the project's SignalContext (active nodes, their mappings and the repository files each node
// governs, built once per run) it proposes directed EdgeCandidates with a raw score in [0, 1]
// and free-form evidence. evaluate never fails as a call: problems a signal survives come back
// as texts in `errors`; anything that escapes it is caught by the deriver. Signals keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/sqlite.h"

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

struct SignalContext {
  // Active nodes, oldest first.
  std::vector<db::context_node::ContextNode> nodes;
  // Every mapping of the project under its node (inactive nodes included), oldest first.
  std::unordered_map<std::string, std::vector<db::file_mapping::FileMapping>> mappings_by_node;
  // For every node with mappings: the repository paths its patterns match ("/" separators);
  // without a repository connection, the pattern texts themselves.
  std::unordered_map<std::string, std::unordered_set<std::string>> node_files;
};

class Signal {
 public:
  virtual ~Signal() = default;
  virtual std::string_view name() const = 0;
  virtual SignalResult evaluate(db::Connection& conn, std::string_view project_id,
                                const SignalContext& context) const = 0;
};

}  // namespace quorvane::context_engine::edges::signal
