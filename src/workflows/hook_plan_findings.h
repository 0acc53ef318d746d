// The post-tool-use findings as the session is told them: what makes two findings the same for a
// session, and the text the agent reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// The key a finding is told once by: the file, the rule and its severity, and what a finding that
// is not about a line found (a dependency's or a spec field's value; the summary when there is
// no evidence). A rule broken on several lines of the file is one finding, and an edit of the
// offending line that leaves it broken tells nothing new. Every key of a file begins with
// findings_prefix(path).
std::string finding_key(const db::drift_types::DriftEntry& entry, const FileFindings& found);
std::string findings_prefix(std::string_view path);

// "## Rule violations in {path}", a line of instruction, then "- [{severity} {kind}] {summary}"
// for each entry at the positions `told` (the rule's own words added where the summary does not
// name it), and "- and {n} more, told after your next change of this file" when `left_out` > 0.
// `also[i]`, when given, holds the positions of the other entries of told[i]'s key: their lines
// are named after it (" (also line 4, 9)").
std::string render_findings(const FileFindings& found, const std::vector<std::size_t>& told, std::size_t left_out,
                            const std::vector<std::vector<std::size_t>>& also = {});

}  // namespace quorvane::workflows::hook_plan
