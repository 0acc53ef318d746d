// Enforcement derivation: the input document the language model reads to propose machine-checkable
// forms for a project's prose rules, and the reading of its answer.
//
// build_input reads the project (under the caller's lock; the results do not refer to the
// connection) into a JSON object with the members constraints, decisions, directory_tree,
// non_goals, phases, project_goal, spec_docs and tech_stack_summary (written in that key order),
// plus the DerivationTexts of every item it showed. Bounds: 2000 characters of tech-stack summary,
// at most 10 spec documents (active "spec" nodes first, then "standard", each group in creation
// order; content starting "[content withheld" never sent) with 500-character excerpts, 30000
// characters of directory tree (then "\n... (truncated)"); directory_tree is null without a
// repository connection, the snapshot's paths where the project has one, else (a repository
// connected but never activated, so never snapshotted) the files of the repository as the guarded
// walk finds them; a repository that cannot be read gives an empty tree. Texts are sent as valid
// UTF-8 (invalid bytes replaced), while the texts index keeps them as stored, for the staleness
// check of acceptance. A missing project fails with "project not found: {id}"; any other failed
// read ends it with that failure.
//
// parse_derivation_response reads the model's `result`: an object whose "proposals" array holds
// {target_kind, target_ref, enforceable, reason, pattern?, severity?, path_globs?, forbids?,
// governs_globs?} objects. Elements of an unknown kind are skipped with a warning, and so are
// elements whose (kind, ref) names no item the input showed (a ref such as "0" where the item is
// "constraints[0]"): acceptance could never apply them, so they are never stored or offered.
// Missing members take false / the empty text; the payload is the non-null payload members as
// compact JSON with sorted keys; item_text is the texts index's entry for (kind, ref). The
// payload's fitness for the kind is not checked here: acceptance checks it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/enforcement_proposal.h"
#include "db/sqlite.h"
#include "enforcement/texts.h"

namespace quorvane::enforcement::derivation {

using db::enforcement_proposal::NewProposal;
using texts::DerivationTexts;

inline constexpr std::string_view kFeature = "pass2_enforcement_derivation";
inline constexpr std::size_t kTechStackSummaryChars = 2000;
inline constexpr std::size_t kMaxSpecDocs = 10;
inline constexpr std::size_t kExcerptChars = 500;
inline constexpr std::size_t kDirectoryTreeChars = 30000;
inline constexpr std::size_t kManifestLineItems = 8;
inline constexpr std::string_view kWithheldPrefix = "[content withheld";

struct DerivationInput {
  nlohmann::json document;
  DerivationTexts texts;
};

// requires: main read.
Result<DerivationInput> build_input(db::Connection& conn, std::string_view project_id);

Result<std::vector<NewProposal>> parse_derivation_response(const nlohmann::json& result, const DerivationTexts& texts);

// The first `max` characters (code points) of the text; the text itself when not longer.
std::string truncate_chars(std::string_view text, std::size_t max);

// One {"index": i, "text": T} per element of the JSON array text, positions kept: T is a string
// element itself, or an object's string member `item_member`, else empty. Text that does not
// parse, or is not an array, gives an empty array.
nlohmann::json parse_indexed_entries(std::string_view json_text, std::string_view item_member);

// One line for a manifest summary of the tech stack: "{source}: name@version, ... (+N more)",
// else "{source} ({language})", else the source; none without a string "source".
std::optional<std::string> summarize_manifest_entry(const nlohmann::json& entry);

// The tech-stack summary of a project's tech_stack text, cut to kTechStackSummaryChars.
std::string summarize_tech_stack(std::string_view tech_stack);

}  // namespace quorvane::enforcement::derivation
