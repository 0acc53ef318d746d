/*
 * Writes an accepted proposal into the record it targets, choosing the record type by target_kind.
 * Phases and decisions follow one path: load the record, check its project, compare its text with
 * the proposal's, read the payload, and only then write. Constraints and non-goals go to
 * apply_indexed, which uses parsed_payload from here. Every step returns a Result, and the first
 * error is passed up unchanged, so a refused phase or decision has not been written to.
 */
#include "enforcement/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/strict_json.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/phase.h"
#include "db/savepoint.h"
#include "enforcement/apply_indexed.h"

namespace quorvane::enforcement::apply {

namespace {

// One place for the wording, since phases and decisions must report the same conflict.
QuorvaneError stale_item() { return QuorvaneError::conflict("stale proposal: item text changed since derivation"); }

// The target id comes from the model's reply; a record of another project is not this
// proposal's to change.
Status check_same_project(std::string_view what, std::string_view id, std::string_view owner,
                          const EnforcementProposal& proposal) {
  // An empty Status is success. Callers run this straight after loading the record, before its
  // text is compared or the payload is read.
  if (owner == proposal.project_id) return {};
  return fail(QuorvaneError::invalid(
      fmt::format("malformed proposal: {} '{}' does not belong to the proposal's project", what, id)));
}

// The compact JSON text of one payload member.
Result<std::string> member_text(const EnforcementProposal& proposal, std::string_view member) {
  auto payload = parsed_payload(proposal.payload, proposal.target_kind, member);
  if (!payload) return fail(payload.error());
  // The lookup can't insert a null, because parsed_payload has already failed when the member is
  // absent. dump keeps JSON syntax, so an array ["a"] becomes the text ["a"] and a string would
  // keep its quotes.
  return (*payload)[std::string(member)].dump();
}

Result<ApplyOutcome> apply_phase(db::Connection& conn, const EnforcementProposal& proposal) {
  auto phase = db::phase::get_phase(conn, proposal.target_ref);
  if (!phase) return fail(phase.error());
  if (auto s = check_same_project("phase", proposal.target_ref, phase->project_id, proposal); !s) return fail(s.error());
  // An empty item_text means there is no text to compare, so the check is left out.
  if (!proposal.item_text.empty() && phase->name != proposal.item_text) return fail(stale_item());
  auto globs = member_text(proposal, "path_globs");
  if (!globs) return fail(globs.error());
  // Only path_globs is assigned; the other fields of the update keep their defaults.
  db::phase::PhaseUpdate update;
  update.path_globs = std::move(*globs);
  if (auto s = db::phase::update_phase(conn, proposal.target_ref, update); !s) return fail(s.error());
  return ApplyOutcome::Applied;
}

Result<ApplyOutcome> apply_decision(db::Connection& conn, const EnforcementProposal& proposal) {
  auto decision = db::decision::get_decision(conn, proposal.target_ref);
  if (!decision) return fail(decision.error());
  if (auto s = check_same_project("decision", proposal.target_ref, decision->project_id, proposal); !s) {
    return fail(s.error());
  }
  if (!proposal.item_text.empty() && decision->decision != proposal.item_text) return fail(stale_item());
  // The shape of the value is not checked here; its JSON text goes to set_forbids as it stands,
  // and an error from there is returned.
  auto forbids = member_text(proposal, "forbids");
  if (!forbids) return fail(forbids.error());
  if (auto s = db::decision::set_forbids(conn, proposal.target_ref, *forbids); !s) return fail(s.error());
  return ApplyOutcome::Applied;
}

// Keeps the first occurrence of each glob in payload order: ["a", "b", "a"] gives "a", "b". Globs
// are compared as text, so two spellings of the same pattern both stay. A single non-string entry
// refuses the whole list.
Result<std::vector<std::string>> distinct_globs(const nlohmann::json& globs) {
  auto malformed = [](std::string_view why) {
    return fail(QuorvaneError::invalid(fmt::format("malformed proposal: 'spec_doc' payload's governs_globs {}", why)));
  };
  if (!globs.is_array()) return malformed("is not an array");
  if (globs.empty()) return malformed("is empty");
  std::vector<std::string> out;
  for (const auto& glob : globs) {
    if (!glob.is_string()) return malformed("must be strings");
    const auto& text = glob.get_ref<const std::string&>();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace

// Checks that the member is present, not what it holds: a member set to null passes, and its type
// is left to the caller. A parse failure is a Serialization error, while a wrong shape is an
// Invalid one.
Result<nlohmann::json> parsed_payload(std::string_view payload_text, std::string_view target_kind,
                                      std::string_view required_member) {
  auto parsed = core::strict_json::parse_untrusted(payload_text);
  if (!parsed) return fail(QuorvaneError::serialization(parsed.error()));
  nlohmann::json payload = std::move(*parsed);
  if (!payload.is_object()) {
    return fail(QuorvaneError::invalid(fmt::format("malformed proposal: '{}' payload is not a JSON object", target_kind)));
  }
  if (!payload.contains(required_member)) {
    return fail(QuorvaneError::invalid(
        fmt::format("malformed proposal: '{}' payload missing required field '{}'", target_kind, required_member)));
  }
  return payload;
}

// The mapping check and all the inserts share one savepoint, so that an error on a later glob does
// not leave the node with only the earlier ones. The globs are validated in full before the first
// insert.
Result<ApplyOutcome> apply_spec_doc_inner(db::Connection& conn, const EnforcementProposal& proposal) {
  return db::savepoint::in_savepoint(conn, "enforcement_specdoc_apply", [&]() -> Result<ApplyOutcome> {
    auto mapped = db::file_mapping::node_has_mapping(conn, proposal.project_id, proposal.target_ref);
    if (!mapped) return fail(mapped.error());
    // Returns before the payload is read, so a node that is already mapped gives AlreadyMapped
    // even when the payload is malformed.
    if (*mapped) return ApplyOutcome::AlreadyMapped;
    auto payload = parsed_payload(proposal.payload, "spec_doc", "governs_globs");
    if (!payload) return fail(payload.error());
    auto globs = distinct_globs((*payload)["governs_globs"]);
    if (!globs) return fail(globs.error());
    for (const auto& glob : *globs) {
      auto created = db::file_mapping::create_file_mapping(conn, proposal.project_id, glob, proposal.target_ref);
      if (!created) return fail(created.error());
    }
    return ApplyOutcome::Applied;
  });
}

Result<ApplyOutcome> apply_proposal(db::Connection& conn, const EnforcementProposal& proposal) {
  const std::string& kind = proposal.target_kind;
  if (kind == "constraint") {
    // The arguments are the array's name, the member that holds an element's prose, and the member
    // the payload must have.
    return apply_indexed::apply_indexed_array(conn, proposal, "constraints", "constraint", "pattern");
  }
  if (kind == "non_goal") {
    return apply_indexed::apply_indexed_array(conn, proposal, "non_goals", "non_goal", "path_globs");
  }
  if (kind == "phase") return apply_phase(conn, proposal);
  if (kind == "decision") return apply_decision(conn, proposal);
  if (kind == "spec_doc") {
    // The node is loaded only to check its owner. This has to happen here because
    // apply_spec_doc_inner does not look at the node's project itself.
    auto node = db::context_node::get_context_node(conn, proposal.target_ref);
    if (!node) return fail(node.error());
    if (auto s = check_same_project("context node", proposal.target_ref, node->project_id, proposal); !s) {
      return fail(s.error());
    }
    return apply_spec_doc_inner(conn, proposal);
  }
  // An unknown kind is reported as an internal error, not as a malformed proposal.
  return fail(QuorvaneError::internal(fmt::format("apply_proposal: unsupported target_kind '{}'", kind)));
}

}  // namespace quorvane::enforcement::apply
