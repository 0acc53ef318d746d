// The records every drift check produces, stores and serves, with their fixed JSON forms.
//
// DriftKind and Severity are written and read as their lower-case words only. Evidence is a
// tagged object whose "type" comes first when written and may stand anywhere when read. The
// writers give compact JSON with members in declaration order; an absent spec_ref,
// phase_has_globs or report id is written as null, an absent trigger_kind or acknowledged flag
// is left out. The readers take one JSON text of the expected shape: unknown members are
// skipped, a repeated member, a missing required member, a wrong type or an unknown word fails
// with a Serialization error. A DriftReport is only ever written, never read back whole: storage
// keeps it column by column. DetectorOutput and SkippedItem never leave the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvane::db::drift_types {

enum class DriftKind { TechStack, Constraint, Scope, PhaseBoundary, Decision };
enum class Severity { High, Medium, Low };

std::string_view kind_word(DriftKind kind);
std::string_view severity_word(Severity severity);
// The variant names used in structured log fields ("TechStack", "High").
std::string_view kind_name(DriftKind kind);
std::string_view severity_name(Severity severity);
std::optional<DriftKind> parse_kind(std::string_view word);
std::optional<Severity> parse_severity(std::string_view word);

namespace evidence {
struct FileLine {
  std::string path;
  uint64_t line = 0;
  bool operator==(const FileLine&) const = default;
};
struct File {
  std::string path;
  bool operator==(const File&) const = default;
};
struct DependencyVersion {
  std::string name, expected, found;
  bool operator==(const DependencyVersion&) const = default;
};
struct SpecField {
  std::string field, expected, found;
  bool operator==(const SpecField&) const = default;
};
}  // namespace evidence
using Evidence = std::variant<evidence::FileLine, evidence::File, evidence::DependencyVersion, evidence::SpecField>;

struct DriftEntry {
  DriftKind kind = DriftKind::Constraint;
  Severity severity = Severity::Medium;
  std::string summary;
  std::vector<Evidence> evidence;
  std::optional<std::string> spec_ref;
  bool operator==(const DriftEntry&) const = default;
};

struct DriftDiagnostic {
  std::string source;
  std::string message;
  std::optional<std::string> spec_ref;
  bool operator==(const DriftDiagnostic&) const = default;
};

struct CoverageSummary {
  uint64_t constraints_total = 0;
  uint64_t constraints_enforceable = 0;
  uint64_t non_goals_total = 0;
  uint64_t non_goals_enforceable = 0;
  uint64_t decisions_total = 0;
  uint64_t decisions_enforceable = 0;
  uint64_t tech_stack_total = 0;
  uint64_t tech_stack_enforceable = 0;
  std::optional<bool> phase_has_globs;
  bool baseline_present = false;
  bool operator==(const CoverageSummary&) const = default;
};

struct DriftReport {
  std::string project_id;
  std::string generated_at;
  std::vector<DriftEntry> entries;
  std::optional<std::string> id;
  std::vector<DriftDiagnostic> diagnostics;
  CoverageSummary coverage;
  std::optional<std::string> trigger_kind;
  std::optional<bool> acknowledged;
};

struct SkippedItem {
  std::string spec_ref;
  std::string reason;
  DriftKind kind = DriftKind::Constraint;
};

struct DetectorOutput {
  std::vector<DriftEntry> entries;
  std::vector<DriftDiagnostic> diagnostics;
  std::vector<SkippedItem> skipped;
  uint64_t total = 0;
};

// JSON values in the written forms (ordered, compact when dumped).
nlohmann::ordered_json evidence_json(const Evidence& evidence);
nlohmann::ordered_json entry_json(const DriftEntry& entry);
nlohmann::ordered_json diagnostic_json(const DriftDiagnostic& diagnostic);
nlohmann::ordered_json coverage_json(const CoverageSummary& coverage);
nlohmann::ordered_json report_json(const DriftReport& report);

// Column texts.
Result<std::string> write_entries(const std::vector<DriftEntry>& entries);
Result<std::string> write_diagnostics(const std::vector<DriftDiagnostic>& diagnostics);
Result<std::string> write_coverage(const CoverageSummary& coverage);

Result<std::vector<DriftEntry>> read_entries(std::string_view text);
Result<std::vector<DriftDiagnostic>> read_diagnostics(std::string_view text);
Result<CoverageSummary> read_coverage(std::string_view text);
// One entry from its JSON value (the per-change seam hands entries over as JSON).
Result<DriftEntry> entry_from_json(const nlohmann::json& value);

// RFC 3339 in UTC, the fraction (1 to 9 digits, trailing zeros dropped) only when not zero.
std::string format_generated_at(std::chrono::system_clock::time_point when);
std::string now_generated_at();

}  // namespace quorvane::db::drift_types
