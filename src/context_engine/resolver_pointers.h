// Context pointers: suggested starting points for an intent. First the best context nodes for
// the intent (context_selection, at most 5, graph "spec", with a 200-character summary
// and the score), then the code-topology nodes whose source file one of those nodes' file-mapping
// patterns matches (glob rule of db::file_mapping; graph "code", each once, ordered by kind then
// name, no summary or score). Without a selected node or pattern, topology is not read.
// Read-only on the caller's locked connection; the first failed read is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::resolver_pointers {

// requires: main read.

inline constexpr std::size_t kPointerSummaryChars = 200;
inline constexpr std::size_t kSelectedSpecs = 5;

struct NodeRef {
  std::string id;
  std::string graph;  // "spec" or "code"
  std::string kind;
  std::string name;
  std::optional<std::string> summary;
  std::optional<double> score;
};

// {"id", "graph", "kind", "name", "summary", "score"}; absent summary and score as null.
void to_json(nlohmann::ordered_json& out, const NodeRef& ref);

Result<std::vector<NodeRef>> resolve_context_pointers(db::Connection& conn, std::string_view project_id,
                                                      std::string_view intent);

}  // namespace quorvane::context_engine::resolver_pointers
