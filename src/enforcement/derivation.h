// Enforcement derivation: the input document the language model reads to propose machine-checkable
// forms for a project's prose rules, and the reading of its answer.
//
// build_input reads the project into the input document (bounded; its texts valid UTF-8) and
// the texts of every item it showed; a missing project fails with "project not found: {id}",
// any other failed read with that failure. parse_derivation_response reads the model's
// `result`, skipping (with a warning) elements of an unknown kind or naming no item the input
// showed; it does not check a payload's fitness (acceptance does).
// How it does this, and why: NOTES.md beside this file ("Enforcement derivation").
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
