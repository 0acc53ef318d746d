// The post-tool-use findings as the session is told them: what makes two findings the same for a
// session, and the text the agent reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/drift_types.h"
#include "workflows/drift/orchestrator.h"

namespace quorvane::workflows::hook_plan {

// What the post-tool-use check found in one file of the project (`path`, project-relative):
// the entries in detector order, the file's text when it was read for the constraint check,
// and the spec it was checked against.
struct FileFindings {
  std::string path;
  std::vector<db::drift_types::DriftEntry> entries;
  std::optional<std::string> text;
  workflows::drift::orchestrator::SpecFields spec;
};

// The key a finding is told once by: the rule, the file, and for a matched line its text rather
// than its number (an edit that only moves the line is not told again); a dependency's or a spec
// field's found value; the summary when there is no evidence or no text.
std::string finding_key(const db::drift_types::DriftEntry& entry, const FileFindings& found);

// "## Rule violations in {path}", a line of instruction, then "- [{severity} {kind}] {summary}"
// for each entry at the positions `told` (the rule's own words added where the summary does not
// name it), and "- and {n} more, told after your next change of this file" when `left_out` > 0.
std::string render_findings(const FileFindings& found, const std::vector<std::size_t>& told, std::size_t left_out);

}  // namespace quorvane::workflows::hook_plan
