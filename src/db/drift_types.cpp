/*
 * Converts drift records to compact JSON text and back, and formats the timestamps reports carry.
 * When writing, each record becomes an ordered JSON value, nested records first, and one helper
 * dumps it to text. When reading, the text is parsed with duplicates refused, then each record is
 * checked member by member, and the first problem ends the read with an error naming it. Both
 * directions share the same word tables, so a word written for a kind or severity is a word the
 * reader accepts. The functions keep no state between calls.
 */
#include "db/drift_types.h"

#include <ctime>

#include <fmt/format.h>

#include "core/strict_json.h"

namespace quorvane::db::drift_types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// These four tables are indexed by the enum's numeric value, so their order must match the
// enumerators in the header. A new or moved enumerator needs the same change in its word table,
// its name table and the loop bound of its parser.
constexpr std::string_view kKindWords[] = {"tech_stack", "constraint", "scope", "phase_boundary", "decision"};
constexpr std::string_view kKindNames[] = {"TechStack", "Constraint", "Scope", "PhaseBoundary", "Decision"};
constexpr std::string_view kSeverityWords[] = {"high", "medium", "low"};
constexpr std::string_view kSeverityNames[] = {"High", "Medium", "Low"};

// Gives an explicit JSON null for an absent text, so the member still appears in the output.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Reading: every failure is a Serialization error naming what is wrong.
QuorvaneError bad(std::string what) { return QuorvaneError::serialization(std::move(what)); }

// The result points into the given object and is valid only while that object lives and is
// unchanged. A member present with the value null counts as found; the typed helpers then refuse
// it as a wrong type.
Result<const json*> member(const json& object, std::string_view name, std::string_view record) {
  auto it = object.find(name);
  if (it == object.end()) return fail(bad(fmt::format("missing field `{}` in {}", name, record)));
  return &*it;
}

Result<std::string> text_member(const json& object, std::string_view name, std::string_view record) {
  auto value = member(object, name, record);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(bad(fmt::format("{}.{}: invalid type, expected a string", record, name)));
  return (*value)->get<std::string>();
}

// The parser marks a number as unsigned only when it is a non-negative integer, so 7 passes while
// -1, 7.0 and "7" are all refused instead of being converted.
Result<uint64_t> count_member(const json& object, std::string_view name, std::string_view record) {
  auto value = member(object, name, record);
  if (!value) return fail(value.error());
  if (!(*value)->is_number_unsigned()) {
    return fail(bad(fmt::format("{}.{}: invalid type, expected a non-negative integer", record, name)));
  }
  return (*value)->get<uint64_t>();
}

Result<bool> bool_member(const json& object, std::string_view name, std::string_view record) {
  auto value = member(object, name, record);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(bad(fmt::format("{}.{}: invalid type, expected a boolean", record, name)));
  return (*value)->get<bool>();
}

// Absent or null give none.
Result<std::optional<std::string>> optional_text_member(const json& object, std::string_view name,
                                                        std::string_view record) {
  // Unlike the required members, a null here means the same as no member at all. An empty string
  // is still a value and stays distinct from none.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(bad(fmt::format("{}.{}: invalid type, expected a string", record, name)));
  return std::optional<std::string>(it->get<std::string>());
}

// Called before any member lookup. Looking up a key in a non-object finds nothing, so without this
// check an array or a number would be reported as a missing field instead of a wrong type.
Status expect_object(const json& value, std::string_view record) {
  if (!value.is_object()) return fail(bad(fmt::format("invalid type, expected struct {}", record)));
  return {};
}

// The "type" member is read first and selects which other members are required. Members that
// belong to another variant are ignored: a "file" object that also has a "line" is read as a plain
// file.
Result<Evidence> evidence_from_json(const json& value) {
  if (auto ok = expect_object(value, "Evidence"); !ok) return fail(ok.error());
  auto tag = text_member(value, "type", "Evidence");
  if (!tag) return fail(tag.error());
  if (*tag == "file_line") {
    auto path = text_member(value, "path", "Evidence");
    if (!path) return fail(path.error());
    auto line = count_member(value, "line", "Evidence");
    if (!line) return fail(line.error());
    return evidence::FileLine{*path, *line};
  }
  if (*tag == "file") {
    auto path = text_member(value, "path", "Evidence");
    if (!path) return fail(path.error());
    return evidence::File{*path};
  }
  // These two variants have the same shape, three texts, and differ only in the name of the first
  // member: "name" for a dependency and "field" for a spec field. A dependency_version object that
  // carries "field" but no "name" therefore fails with a missing `name`.
  if (*tag == "dependency_version" || *tag == "spec_field") {
    const bool dependency = *tag == "dependency_version";
    auto first = text_member(value, dependency ? "name" : "field", "Evidence");
    if (!first) return fail(first.error());
    auto expected = text_member(value, "expected", "Evidence");
    if (!expected) return fail(expected.error());
    auto found = text_member(value, "found", "Evidence");
    if (!found) return fail(found.error());
    if (dependency) return evidence::DependencyVersion{*first, *expected, *found};
    return evidence::SpecField{*first, *expected, *found};
  }
  return fail(bad(fmt::format("unknown variant `{}`, expected one of `file_line`, `file`, `dependency_version`, "
                              "`spec_field`",
                              *tag)));
}

// Source and message are required, while spec_ref may be absent or null.
Result<DriftDiagnostic> diagnostic_from_json(const json& value) {
  if (auto ok = expect_object(value, "DriftDiagnostic"); !ok) return fail(ok.error());
  DriftDiagnostic diagnostic;
  auto source = text_member(value, "source", "DriftDiagnostic");
  if (!source) return fail(source.error());
  auto message = text_member(value, "message", "DriftDiagnostic");
  if (!message) return fail(message.error());
  auto spec_ref = optional_text_member(value, "spec_ref", "DriftDiagnostic");
  if (!spec_ref) return fail(spec_ref.error());
  return DriftDiagnostic{std::move(*source), std::move(*message), std::move(*spec_ref)};
}

// One JSON text, duplicate members refused anywhere.
Result<json> parse_column(std::string_view text) {
  // A plain parse would silently keep just one of two equal members. The parser's message is
  // wrapped again so that callers see a Serialization error here too.
  auto parsed = core::strict_json::parse_without_duplicates(text);
  if (!parsed) return fail(bad(parsed.error()));
  return std::move(*parsed);
}

// Reads a JSON array by passing each element to read_one, keeping the order. The text "[]" gives
// an empty vector, and one bad element fails the whole read, so a caller never gets a partial
// list.
template <typename T>
Result<std::vector<T>> read_array(std::string_view text, Result<T> (*read_one)(const json&)) {
  auto parsed = parse_column(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail(bad("invalid type, expected a sequence"));
  std::vector<T> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto one = read_one(element);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// nlohmann throws when a string is not valid UTF-8, which can happen with file paths or messages
// taken from outside. The exception is turned into an error result here, so the column writers
// report it like other failures.
template <typename Value>
Result<std::string> dump_compact(const Value& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(QuorvaneError::serialization(e.what()));
  }
}

}  // namespace

// The four lookups below do no range check; the argument must be one of the declared enumerators.
std::string_view kind_word(DriftKind kind) { return kKindWords[static_cast<int>(kind)]; }
std::string_view severity_word(Severity severity) { return kSeverityWords[static_cast<int>(severity)]; }
std::string_view kind_name(DriftKind kind) { return kKindNames[static_cast<int>(kind)]; }
std::string_view severity_name(Severity severity) { return kSeverityNames[static_cast<int>(severity)]; }

// The position of the word is the enum value: "scope" is found at index 2, which is
// DriftKind::Scope. The match is exact, so "Scope" gives none. The bound 5 must stay equal to the
// length of kKindWords.
std::optional<DriftKind> parse_kind(std::string_view word) {
  for (int i = 0; i < 5; ++i) {
    if (kKindWords[i] == word) return static_cast<DriftKind>(i);
  }
  return std::nullopt;
}

// Works like parse_kind over the three severity words: "low" is found at index 2 and gives
// Severity::Low.
std::optional<Severity> parse_severity(std::string_view word) {
  for (int i = 0; i < 3; ++i) {
    if (kSeverityWords[i] == word) return static_cast<Severity>(i);
  }
  return std::nullopt;
}

// Each variant writes the tag that evidence_from_json tests for, so tags and member names must
// change in both places together.
ordered_json evidence_json(const Evidence& evidence) {
  ordered_json out;
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The type is chosen at compile time, and the last branch takes whatever the earlier ones
        // did not match, which today is SpecField alone. A new alternative needs its own branch
        // before it.
        if constexpr (std::is_same_v<T, evidence::FileLine>) {
          // nlohmann turns a brace list into an object when each element is a pair whose first
          // part is a string; ordered_json then keeps the pairs in the order given.
          out = {{"type", "file_line"}, {"path", e.path}, {"line", e.line}};
        } else if constexpr (std::is_same_v<T, evidence::File>) {
          out = {{"type", "file"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<T, evidence::DependencyVersion>) {
          out = {{"type", "dependency_version"}, {"name", e.name}, {"expected", e.expected}, {"found", e.found}};
        } else {
          out = {{"type", "spec_field"}, {"field", e.field}, {"expected", e.expected}, {"found", e.found}};
        }
      },
      evidence);
  return out;
}

ordered_json entry_json(const DriftEntry& entry) {
  // Started as an array on purpose: a default value is null, so an entry without evidence would
  // otherwise be written as null, which entry_from_json refuses.
  ordered_json evidence = ordered_json::array();
  for (const auto& e : entry.evidence) evidence.push_back(evidence_json(e));
  return {{"kind", kind_word(entry.kind)},
          {"severity", severity_word(entry.severity)},
          {"summary", entry.summary},
          {"evidence", std::move(evidence)},
          {"spec_ref", optional_text(entry.spec_ref)}};
}

ordered_json diagnostic_json(const DriftDiagnostic& diagnostic) {
  return {{"source", diagnostic.source}, {"message", diagnostic.message}, {"spec_ref", optional_text(diagnostic.spec_ref)}};
}

// The member names must match those in read_coverage, which requires all of them except
// phase_has_globs. That one has three states: true, false, and null when it is not set.
ordered_json coverage_json(const CoverageSummary& c) {
  return {{"constraints_total", c.constraints_total},
          {"constraints_enforceable", c.constraints_enforceable},
          {"non_goals_total", c.non_goals_total},
          {"non_goals_enforceable", c.non_goals_enforceable},
          {"decisions_total", c.decisions_total},
          {"decisions_enforceable", c.decisions_enforceable},
          {"tech_stack_total", c.tech_stack_total},
          {"tech_stack_enforceable", c.tech_stack_enforceable},
          {"phase_has_globs", c.phase_has_globs ? ordered_json(*c.phase_has_globs) : ordered_json(nullptr)},
          {"baseline_present", c.baseline_present}};
}

// Builds the complete report as one object, while storage uses the separate column writers below.
ordered_json report_json(const DriftReport& report) {
  ordered_json entries = ordered_json::array();
  for (const auto& e : report.entries) entries.push_back(entry_json(e));
  ordered_json diagnostics = ordered_json::array();
  for (const auto& d : report.diagnostics) diagnostics.push_back(diagnostic_json(d));
  ordered_json out = {{"project_id", report.project_id},
                      {"generated_at", report.generated_at},
                      {"entries", std::move(entries)},
                      {"id", optional_text(report.id)},
                      {"diagnostics", std::move(diagnostics)},
                      {"coverage", coverage_json(report.coverage)}};
  // Assigning to a new key appends it, so these two come after coverage when they are set. An
  // acknowledged flag that is set to false is still written; only an unset one is left out.
  if (report.trigger_kind) out["trigger_kind"] = *report.trigger_kind;
  if (report.acknowledged) out["acknowledged"] = *report.acknowledged;
  return out;
}

// An empty vector is written as "[]", which read_entries turns back into an empty vector.
Result<std::string> write_entries(const std::vector<DriftEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) out.push_back(entry_json(e));
  return dump_compact(out);
}

Result<std::string> write_diagnostics(const std::vector<DriftDiagnostic>& diagnostics) {
  ordered_json out = ordered_json::array();
  for (const auto& d : diagnostics) out.push_back(diagnostic_json(d));
  return dump_compact(out);
}

Result<std::string> write_coverage(const CoverageSummary& coverage) { return dump_compact(coverage_json(coverage)); }

// Kind, severity, summary and evidence are required; spec_ref may be absent or null. Members are
// checked in that order, so with several faults only the first is reported. The evidence list may
// be empty but must be present.
Result<DriftEntry> entry_from_json(const json& value) {
  if (auto ok = expect_object(value, "DriftEntry"); !ok) return fail(ok.error());
  DriftEntry entry;
  auto kind = text_member(value, "kind", "DriftEntry");
  if (!kind) return fail(kind.error());
  auto parsed_kind = parse_kind(*kind);
  if (!parsed_kind) return fail(bad(fmt::format("DriftEntry.kind: unknown variant `{}`", *kind)));
  entry.kind = *parsed_kind;
  auto severity = text_member(value, "severity", "DriftEntry");
  if (!severity) return fail(severity.error());
  auto parsed_severity = parse_severity(*severity);
  if (!parsed_severity) return fail(bad(fmt::format("DriftEntry.severity: unknown variant `{}`", *severity)));
  entry.severity = *parsed_severity;
  auto summary = text_member(value, "summary", "DriftEntry");
  if (!summary) return fail(summary.error());
  entry.summary = std::move(*summary);
  auto evidence = member(value, "evidence", "DriftEntry");
  if (!evidence) return fail(evidence.error());
  // Needed before the loop, because iterating a JSON null yields no elements and iterating an
  // object yields its values, so a wrong type could pass unnoticed.
  if (!(*evidence)->is_array()) return fail(bad("DriftEntry.evidence: invalid type, expected a sequence"));
  for (const auto& e : **evidence) {
    auto one = evidence_from_json(e);
    if (!one) return fail(one.error());
    entry.evidence.push_back(std::move(*one));
  }
  auto spec_ref = optional_text_member(value, "spec_ref", "DriftEntry");
  if (!spec_ref) return fail(spec_ref.error());
  entry.spec_ref = std::move(*spec_ref);
  return entry;
}

Result<std::vector<DriftEntry>> read_entries(std::string_view text) { return read_array<DriftEntry>(text, entry_from_json); }

Result<std::vector<DriftDiagnostic>> read_diagnostics(std::string_view text) {
  return read_array<DriftDiagnostic>(text, diagnostic_from_json);
}

// Takes a single object, not an array, so it does its own parse and shape check instead of going
// through read_array.
Result<CoverageSummary> read_coverage(std::string_view text) {
  auto parsed = parse_column(text);
  if (!parsed) return fail(parsed.error());
  const json& v = *parsed;
  if (auto ok = expect_object(v, "CoverageSummary"); !ok) return fail(ok.error());
  CoverageSummary c;
  // Pairs each member name with the field it fills, so that one loop handles all eight counts. The
  // pointers refer to the local c, which outlives the loop. A count added to the struct needs a
  // row here and one in coverage_json.
  const std::pair<std::string_view, uint64_t*> counts[] = {
      {"constraints_total", &c.constraints_total},       {"constraints_enforceable", &c.constraints_enforceable},
      {"non_goals_total", &c.non_goals_total},           {"non_goals_enforceable", &c.non_goals_enforceable},
      {"decisions_total", &c.decisions_total},           {"decisions_enforceable", &c.decisions_enforceable},
      {"tech_stack_total", &c.tech_stack_total},         {"tech_stack_enforceable", &c.tech_stack_enforceable}};
  for (const auto& [name, field] : counts) {
    auto value = count_member(v, name, "CoverageSummary");
    if (!value) return fail(value.error());
    *field = *value;
  }
  // The only member that may be missing: absent and null both leave the field unset, while a value
  // other than a boolean is an error.
  if (auto it = v.find("phase_has_globs"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(bad("CoverageSummary.phase_has_globs: invalid type, expected a boolean"));
    c.phase_has_globs = it->get<bool>();
  }
  auto baseline = bool_member(v, "baseline_present", "CoverageSummary");
  if (!baseline) return fail(baseline.error());
  c.baseline_present = *baseline;
  return c;
}

// Splits the time into whole seconds for the calendar part and a remainder for the fraction. A
// time outside the years 0 to 9999 gives the epoch text instead of failing, because the format has
// exactly four year digits.
std::string format_generated_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // Rounds down rather than toward zero, so the remainder is never negative, even before 1970.
  // Half a second before the epoch becomes second -1 plus 500000000 nanoseconds and prints as
  // 1969-12-31T23:59:59.5Z.
  auto secs = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections here and in the format:
  // tm_year 124 with tm_mon 0 is 2024-01.
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "1970-01-01T00:00:00Z";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros significant: 5000000 nanoseconds becomes
    // "005000000" and, with trailing zeros dropped, ".005". As nanos is not zero, at least one
    // digit remains after the dot.
    std::string fraction = fmt::format("{:09}", nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

std::string now_generated_at() { return format_generated_at(std::chrono::system_clock::now()); }

}  // namespace quorvane::db::drift_types
