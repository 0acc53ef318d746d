// Ranking of one project's active context nodes against a full-text query, for selecting the
// nodes that fit a declared intent.
//
// rank_context_nodes takes a query the caller has already made safe (db::search::
// sanitize_fts_query) and answers (node id, score) pairs, best first, with no limit: every
// active node of the project whose index row matches. The score is the negated bm25 value, so
// a larger score is a better match. An empty query answers an empty list without touching the
// database. Inactive nodes and other projects' nodes never appear.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::search_rank {

// requires: main read.

Result<std::vector<std::pair<std::string, double>>> rank_context_nodes(Connection& conn, std::string_view project_id,
                                                                        std::string_view fts_query);

}  // namespace quorvane::db::search_rank
