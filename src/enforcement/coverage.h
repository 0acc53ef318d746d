// Enforcement coverage: how much of a project's rule set a machine can check.
//
// enforcement_coverage counts, for each kind of rule, the items and those carrying
// machine-checkable data: constraints that are objects with a non-empty string "pattern";
// non-goals that are objects whose "path_globs" yield a glob (parse_glob_strings); decisions
// whose forbids list is non-empty (parse_forbids); phases whose path_globs text is a JSON array
// holding a string; active "spec" and "standard" context nodes with a file mapping. Texts that
// do not parse count as no items (constraints, non-goals) or not enforceable (decisions,
// phases), never as an error. Reads only, under the caller's lock: the project (a missing one
// fails with "project not found: {id}"), decisions, phases, context nodes, then one mapping
// lookup per kept node; any failed read fails the whole count.
//
// parse_forbids reads one decision value's "forbids" member: an array gives its string
// elements as written; a string is parsed as JSON and read the same way when it is an array;
// anything else, or no object, gives none. Drift's decision detector reads forbids through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::enforcement::coverage {

struct EnforcementCoverage {
  uint64_t constraints_total = 0;
  uint64_t constraints_enforceable = 0;
  uint64_t non_goals_total = 0;
  uint64_t non_goals_enforceable = 0;
  uint64_t decisions_total = 0;
  uint64_t decisions_enforceable = 0;
  uint64_t phases_total = 0;
  uint64_t phases_enforceable = 0;
  uint64_t spec_docs_total = 0;
  uint64_t spec_docs_enforceable = 0;

  bool operator==(const EnforcementCoverage&) const = default;
};

// The ten counters as one flat object, in declaration order.
void to_json(nlohmann::ordered_json& out, const EnforcementCoverage& coverage);

// requires: main read.
Result<EnforcementCoverage> enforcement_coverage(db::Connection& conn, std::string_view project_id);

// A string: split at ',', pieces trimmed of Unicode white space, empty pieces dropped. An
// array: its string elements as they are. Anything else: none.
std::vector<std::string> parse_glob_strings(const nlohmann::json& value);

std::vector<std::string> parse_forbids(const nlohmann::json& decision);

}  // namespace quorvane::enforcement::coverage
