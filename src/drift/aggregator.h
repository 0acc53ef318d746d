// Turns the five detectors' outputs into one report: runs them in a fixed order (tech stack,
// constraint, scope, phase, decision), fills the coverage summary, caps the entries at
// kMaxEntriesPerSpecItem per (kind, spec reference) with one diagnostic per capped pair
// ("{n} additional entries suppressed for {spec_ref}"), and orders the entries by severity,
// kind word, spec reference and summary. Never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drift/constraint.h"
#include "drift/manifests.h"
#include "drift/phase.h"
#include "db/drift_types.h"

namespace quorvane::drift::aggregator {

inline constexpr std::size_t kMaxEntriesPerSpecItem = 50;

struct DetectorInputs {
  const std::string& project_id;
  const nlohmann::json& tech_stack;
  const nlohmann::json& constraints;
  const nlohmann::json& non_goals;
  const nlohmann::json& decisions;
  const std::vector<constraint::SourceFile>& sources;
  const std::vector<std::string>& changed_paths;
  const std::vector<manifests::ParsedManifest>& manifests;
  const std::optional<phase::ActivePhase>& active_phase;
  bool baseline_present = false;
};

// Sorts the entries by kind word, spec reference (none first) and summary, keeps at most
// kMaxEntriesPerSpecItem per (kind, spec reference) and appends one diagnostic per pair that
// lost entries, in the order of the pairs.
void cap_per_spec_item(std::vector<db::drift_types::DriftEntry>& entries, std::vector<db::drift_types::DriftDiagnostic>& diagnostics);

db::drift_types::DriftReport aggregate_detectors(const DetectorInputs& inputs);

}  // namespace quorvane::drift::aggregator
