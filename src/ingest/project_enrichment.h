// Filling a project's empty fields from the documents accepted in an import.
//
// enrich_project_metadata reads the project and fills only what is missing: the description and the
// goal (blank, or exactly "Imported project") from the first overview paragraph of the accepted
// README.md, CLAUDE.md, .claude/CLAUDE.md, AGENTS.md or app/inititialization.md (the paragraph
// under the first heading naming an overview, else under the first "# " heading; at most 800
// characters); the constraints and the non-goals (an empty JSON list, or text that is not a list)
// from the first bulleted section under a matching heading of the section documents and then the
// accepted agent instruction documents (at most 40 items of 240 characters); the constraints,
// failing that, from the first 40 non-blank decision texts. Constraints that merely mirror the
// decision texts are replaced when a document gives a constraints section. Only findings with
// status accepted or edited are read, and only those whose text the import really wrote: the node
// mapped to the document's path holds that text (a document the apply withheld as injected content,
// stored as an inert placeholder, is never read). The project is written once, through
// update_project, when something was found; nothing else is written or logged. Any read or write
// failure is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::ingest::project_enrichment {

// requires: main lock.
Status enrich_project_metadata(db::Connection& conn, std::string_view project_id);

// The non-empty "preview" of the reviewed finding at this lower-case path, if any, when the
// node mapped to that path holds it.
// requires: main read (extract_section_from_probes too).
Result<std::optional<std::string>> load_ingested_preview(db::Connection& conn, std::string_view project_id,
                                                         std::string_view lower_path);

Result<std::vector<std::string>> extract_section_from_probes(db::Connection& conn, std::string_view project_id,
                                                             const std::vector<std::string_view>& probes);

std::vector<std::string> extract_bulleted_section(std::string_view text, const std::vector<std::string_view>& probes);

std::optional<std::size_t> find_matching_heading(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::string_view>& probes, std::size_t start);

// The paragraph gathered after the line at `heading`, or none when it is empty.
std::optional<std::string> gather_paragraph(const std::vector<std::string_view>& lines, std::size_t heading);

bool json_array_is_empty(std::string_view text);

std::string to_json_array(const std::vector<std::string>& texts);

}  // namespace quorvane::ingest::project_enrichment
