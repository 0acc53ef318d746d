#include "workflows/hook_plan_findings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane::workflows::hook_plan {

std::string findings_prefix(std::string_view path) { return fmt::format("finding\x1f{}\x1f", path); }

// What makes two findings the same for the session: the file, the rule and its severity. The
// lines it is broken on are not part of it: the agent told of a rule is told again only when the
// rule was kept in between (the caller forgets a key that no longer holds) or what it found
// changed.
std::string finding_key(const db::drift_types::DriftEntry& entry, const FileFindings& found) {
  namespace types = db::drift_types;
  std::string key = fmt::format("{}{}\x1f{}\x1f{}", findings_prefix(found.path), types::kind_word(entry.kind),
                                entry.spec_ref.value_or(""), types::severity_word(entry.severity));
  for (const auto& evidence : entry.evidence) {
    if (const auto* dependency = std::get_if<types::evidence::DependencyVersion>(&evidence)) {
      key += fmt::format("\x1f{}={}", dependency->name, dependency->found);
    } else if (const auto* field = std::get_if<types::evidence::SpecField>(&evidence)) {
      key += fmt::format("\x1f{}={}", field->field, field->found);
    }
  }
  if (entry.evidence.empty()) key += fmt::format("\x1f{}", entry.summary);
  return key;
}

namespace {

// The rule a finding names, in the user's words where the spec holds them: the constraint's or
// non-goal's text, or its pattern.
std::string rule_words(const db::drift_types::DriftEntry& entry, const FileFindings& found) {
  if (!entry.spec_ref) return {};
  const std::string& ref = *entry.spec_ref;
  const nlohmann::json* list = nullptr;
  std::string_view prefix;
  if (ref.starts_with("constraints[")) {
    list = &found.spec.constraints;
    prefix = "constraints[";
  } else if (ref.starts_with("non_goals[")) {
    list = &found.spec.non_goals;
    prefix = "non_goals[";
  }
  if (!list || !list->is_array() || !ref.ends_with(']')) return {};
  std::size_t index = 0;
  const std::string_view digits(ref.data() + prefix.size(), ref.size() - prefix.size() - 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size() || index >= list->size()) return {};
  const nlohmann::json& item = (*list)[index];
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return {};
  for (const char* member : {"constraint", "non_goal", "text", "description"}) {
    if (auto it = item.find(member); it != item.end() && it->is_string()) return it->get<std::string>();
  }
  if (auto it = item.find("pattern"); it != item.end() && it->is_string()) {
    return fmt::format("no line may match /{}/", it->get<std::string>());
  }
  return {};
}

}  // namespace

// The findings as the agent reads them: one heading, then one line each.
namespace {

// The line a finding was matched on, when it names one.
std::optional<uint64_t> finding_line(const db::drift_types::DriftEntry& entry) {
  for (const auto& evidence : entry.evidence) {
    if (const auto* at = std::get_if<db::drift_types::evidence::FileLine>(&evidence)) return at->line;
  }
  return std::nullopt;
}

constexpr std::size_t kAlsoLinesShown = 10;

}  // namespace

std::string render_findings(const FileFindings& found, const std::vector<std::size_t>& told, std::size_t left_out,
                            const std::vector<std::vector<std::size_t>>& also) {
  namespace types = db::drift_types;
  std::string out = fmt::format("## Rule violations in {}\n", found.path);
  out += "Your change breaks these project rules; change the file so it keeps them:\n";
  for (std::size_t i = 0; i < told.size(); ++i) {
    const auto& entry = found.entries[told[i]];
    // The rule named once: in the finding's summary where it names it, else added to it.
    constexpr std::string_view kUnnamed = "(unnamed constraint)";
    std::string line = entry.summary;
    if (auto words = rule_words(entry, found); !words.empty() && line.find(words) == std::string::npos) {
      if (line.starts_with(kUnnamed)) {
        line.replace(0, kUnnamed.size(), words);
      } else {
        line += fmt::format(" (rule: {})", words);
      }
    }
    // The rule's other lines in the file: told once with the first, so each is named here.
    if (i < also.size()) {
      std::string lines;
      std::size_t named = 0;
      const auto& others = also[i];
      for (std::size_t other : others) {
        auto number = finding_line(found.entries[other]);
        if (!number) continue;
        if (named == kAlsoLinesShown) {
          lines += ", \u2026";
          break;
        }
        lines += fmt::format("{}{}", named == 0 ? "" : ", ", *number);
        ++named;
      }
      if (!lines.empty()) line += fmt::format(" (also line{} {})", others.size() == 1 ? "" : "s", lines);
    }
    out += fmt::format("- [{} {}] {}\n", types::severity_word(entry.severity), types::kind_word(entry.kind), line);
  }
  if (left_out > 0) out += fmt::format("- and {} more, told after your next change of this file\n", left_out);
  return out;
}

}  // namespace quorvane::workflows::hook_plan
