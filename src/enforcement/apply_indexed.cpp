/*
 * Merges a proposal's payload into one element of a JSON array that is stored as text on the
 * project. The position comes from target_ref, the array is parsed and the element checked, and
 * then the whole array is serialized and written back. Because the full text is replaced, the read
 * and the write need the caller's lock around them, or a change made in between would be lost. All
 * the checks come before the single write.
 */
#include "enforcement/apply_indexed.h"

#include <fmt/format.h>

#include <charconv>

#include "core/strict_json.h"
#include "db/project.h"

namespace quorvane::enforcement::apply_indexed {

namespace {

// The element's prose: a string element, or the object's string member.
std::optional<std::string> element_text(const nlohmann::json& element, std::string_view item_member) {
  // None means that the element has no prose, which differs from prose that is empty.
  if (element.is_string()) return element.get<std::string>();
  if (!element.is_object()) return std::nullopt;
  auto found = element.find(item_member);
  if (found == element.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<uint64_t> indexed_position(std::string_view target_ref, std::string_view array_name) {
  if (!target_ref.starts_with(array_name)) return std::nullopt;
  std::string_view rest = target_ref.substr(array_name.size());
  // Three characters are the least that "[N]" can have. For "constraints[2]" and array name
  // "constraints", rest is "[2]" and digits is "2".
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  std::string_view digits = rest.substr(1, rest.size() - 2);
  // from_chars does not accept a leading "+", so one is removed by hand. A second "+" or a "-"
  // still fails, as does a number beyond 64 bits.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<ApplyOutcome> apply_indexed_array(db::Connection& conn, const db::enforcement_proposal::EnforcementProposal& proposal,
                                         std::string_view array_name, std::string_view item_member,
                                         std::string_view payload_member) {
  auto index = indexed_position(proposal.target_ref, array_name);
  if (!index) {
    return fail(QuorvaneError::invalid(fmt::format("malformed proposal: target_ref '{}' does not match '{}[N]'",
                                                   proposal.target_ref, array_name)));
  }
  auto payload = apply::parsed_payload(proposal.payload, proposal.target_kind, payload_member);
  if (!payload) return fail(payload.error());
  auto project = db::project::get_project(conn, proposal.project_id);
  if (!project) return fail(project.error());

  const bool constraints = array_name == "constraints";
  auto parsed = core::strict_json::parse_untrusted(constraints ? project->constraints : project->non_goals);
  // Text that does not parse or is no array counts as an empty array. Any position is then out of
  // range, so the function stops below and the stored text is not overwritten.
  nlohmann::json array = parsed && parsed->is_array() ? std::move(*parsed) : nlohmann::json::array();
  if (*index >= array.size()) {
    return fail(QuorvaneError::conflict(fmt::format(
        "stale proposal: {}[{}] is out of range (project currently has {} entries)", array_name, *index, array.size())));
  }
  nlohmann::json& element = array[*index];
  // An optional without a value equals no string, so an element without prose is also reported as
  // stale when item_text is given.
  if (!proposal.item_text.empty() && element_text(element, item_member) != proposal.item_text) {
    return fail(QuorvaneError::conflict("stale proposal: item text changed since derivation"));
  }

  nlohmann::json updated;
  // For example, element "No X" with item_member "constraint" and payload {"pattern": "p"} becomes
  // {"constraint": "No X", "pattern": "p"}.
  if (element.is_string()) {
    updated = nlohmann::json::object();
    updated[std::string(item_member)] = element;
  } else if (element.is_object()) {
    updated = element;
  } else {
    return fail(QuorvaneError::invalid(fmt::format("malformed project data: {}[{}] is neither a string nor an object (got {})",
                                                   array_name, *index, element.dump())));
  }
  // A payload member replaces one of the same name; the element's other members stay.
  for (const auto& [name, value] : payload->items()) updated[name] = value;
  element = std::move(updated);

  const std::string text = array.dump();
  const std::optional<std::string> none;
  // The two calls differ only in where the text stands: fifth after the project id for
  // constraints, sixth for non_goals. An empty optional marks a field that is not to change.
  auto written = constraints
                     ? db::project::update_project(conn, proposal.project_id, none, none, none, none, text, none, none)
                     : db::project::update_project(conn, proposal.project_id, none, none, none, none, none, text, none);
  if (!written) return fail(written.error());
  return ApplyOutcome::Applied;
}

}  // namespace quorvane::enforcement::apply_indexed
