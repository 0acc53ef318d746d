// Decisions a repository already records, brought into the project's decision log after an import
// is applied.
//
// import_decisions_from_docs takes the first accepted or edited scan finding of the project at one
// of the paths docs/architecture.md, architecture.md, ARCHITECTURE.md, docs/decisions.md,
// docs/adr.md, docs/specs.md (compared without regard to ASCII case; among several findings at one
// path the most recently reviewed) whose JSON content holds a non-empty string `preview` that the
// import really wrote (the node mapped to that path holds it: a document withheld as injected
// content, or never applied, is passed over), reads the first decision table of that text and
// creates each decision whose text the project does not hold yet, byte for byte (made_by "user", no
// task, no alternatives; forbids when the table has a forbids column). It answers how many it
// created. All of them are written in one transaction (a savepoint, so it nests in a caller's): a
// failure stores none. It writes no version event, mirror or digest, and applies no size limit.
//
// extract_decisions: the first heading (a line starting with "#") whose lower-cased text holds
// "decisions log", "decision log", "architectural decisions", "architecture decisions" or
// "decisions"; then the first "|"-led line before any further heading is the header row, which a
// separator row of ":" and "-" cells must follow. Columns: the first header cell containing
// "decision" (required), "status" (else "state") and "forbid". Rows run while lines start with "|".
// A decision cell "**Name** — reason" gives the name and the reason as its rationale; a status adds
// " [Status: X]"; a forbids cell is split at commas into a JSON array of strings.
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
