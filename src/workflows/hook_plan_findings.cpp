#include "workflows/hook_plan_findings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane::workflows::hook_plan {

namespace {

// The text of line `number` (1-based) of `text`, trimmed of surrounding blanks; empty when absent.
std::string_view changed_line_text(std::string_view text, uint64_t number) {
  std::size_t start = 0;
  for (uint64_t line = 1; line < number; ++line) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

// What makes two findings the same for the session: the rule, the file, and for a matched line its
// text rather than its number, so an edit that only moves the line is not told again.
std::string finding_key(const db::drift_types::DriftEntry& entry, const FileFindings& found) {
  namespace types = db::drift_types;
  std::string key = fmt::format("{}\x1f{}\x1f{}", types::kind_word(entry.kind), entry.spec_ref.value_or(""), found.path);
  for (const auto& evidence : entry.evidence) {
    if (const auto* at = std::get_if<types::evidence::FileLine>(&evidence); at && found.text) {
      key += '\x1f';
      key += changed_line_text(*found.text, at->line);
    } else if (const auto* dependency = std::get_if<types::evidence::DependencyVersion>(&evidence)) {
      key += fmt::format("\x1f{}={}", dependency->name, dependency->found);
    } else if (const auto* field = std::get_if<types::evidence::SpecField>(&evidence)) {
      key += fmt::format("\x1f{}={}", field->field, field->found);
    }
  }
  if (entry.evidence.empty() || !found.text) key += fmt::format("\x1f{}", entry.summary);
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
std::string render_findings(const FileFindings& found, const std::vector<std::size_t>& told, std::size_t left_out) {
  namespace types = db::drift_types;
  std::string out = fmt::format("## Rule violations in {}\n", found.path);
  out += "Your change breaks these project rules; change the file so it keeps them:\n";
  for (std::size_t at : told) {
    const auto& entry = found.entries[at];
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
    out += fmt::format("- [{} {}] {}\n", types::severity_word(entry.severity), types::kind_word(entry.kind), line);
  }
  if (left_out > 0) out += fmt::format("- and {} more, told after your next change of this file\n", left_out);
  return out;
}

}  // namespace quorvane::workflows::hook_plan
