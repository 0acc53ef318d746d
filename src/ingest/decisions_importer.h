// Decisions a repository already records, brought into the project's decision log after an import
// is applied.
//
// import_decisions_from_docs creates the decisions of the first decision table of the project's
// imported architecture or decisions document that the project does not hold yet, in one
// savepoint (a failure stores none), and answers how many; extract_decisions reads that table.
// How it does this, and why: NOTES.md beside this file ("Decisions importer").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::ingest::decisions_importer {

// requires: main lock.

struct ParsedDecision {
  std::string decision;
  std::string rationale;
  std::optional<std::string> forbids;  // compact JSON array text

  bool operator==(const ParsedDecision&) const = default;
};

Result<std::size_t> import_decisions_from_docs(db::Connection& conn, std::string_view project_id);

std::vector<ParsedDecision> extract_decisions(std::string_view text);

// The cells of one table line: trimmed, outer bars removed, split at every bar, each trimmed.
std::vector<std::string> parse_row(std::string_view line);

// "**Name** — rest" as {"Name", "rest"}; any other cell as {cell, ""}.
std::pair<std::string, std::string> split_bold_name(std::string_view cell);

}  // namespace quorvane::ingest::decisions_importer
