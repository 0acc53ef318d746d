// Which code a context node governs: the topology nodes and known files that its patterns match.
//
// compute_governs reads the node's file-mapping patterns and compiles them once into a glob
// set (text::glob_set syntax, not the file-mapping glob rule). Topology nodes of the
// project with a source file (backslashes read as "/") that the set matches come most connected
// first (degree: the project's topology edges starting plus ending at the node), then by name,
// then in database order; files are the project's snapshot paths that match, in byte order.
// Both lists are cut to `limit`, with the totals before the cut. A node without patterns gives
// an empty answer without further reads. A pattern that text::glob_rule::pattern_fault refuses
// (one stored before patterns were checked where they are written: malformed, or outside the
// project) takes no part in the matching and is listed in `invalid_patterns` with its reason, in
// the order read; only a set that cannot be built at all fails the call. Read-only; runs on the
// caller's locked connection.
//
// The same in two steps, for a caller that must not hold the database while patterns compile
// (a long pattern takes a second or more): read_governs_inputs reads what the computation
// needs on the locked connection, match_governs compiles the patterns once and matches without
// any connection. compute_governs is the two in a row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::governs {

// requires: main read.

struct GovernedNode {
  std::string id;
  std::string kind;
  std::string name;
  std::string source_file;  // as stored

  bool operator==(const GovernedNode&) const = default;
};

void to_json(nlohmann::ordered_json& out, const GovernedNode& node);

struct InvalidPattern {
  std::string pattern;
  std::string reason;

  bool operator==(const InvalidPattern&) const = default;
};

struct GovernsResult {
  std::vector<GovernedNode> nodes;
  std::vector<InvalidPattern> invalid_patterns;
  std::vector<std::string> files;
  uint64_t total = 0;
  uint64_t total_files = 0;
  bool capped = false;  // total > limit; the file list's cut shows only in total_files
};

// What the computation reads of the project: the node's patterns, the topology nodes with a
// source file (database order) and their degrees, and the snapshot's paths. All empty but the
// patterns when there are none.
struct GovernsInputs {
  std::vector<std::string> globs;
  std::vector<GovernedNode> topology;
  std::unordered_map<std::string, uint64_t> degrees;
  std::vector<std::string> files;
};

Result<GovernsInputs> read_governs_inputs(Connection& conn, std::string_view project_id,
                                          std::string_view context_node_id);

Result<GovernsResult> match_governs(const GovernsInputs& inputs, uint32_t limit);

Result<GovernsResult> compute_governs(Connection& conn, std::string_view project_id, std::string_view context_node_id,
                                      uint32_t limit);

}  // namespace quorvane::db::governs
