// Acceptance of an enforcement proposal: its payload written into the item it targets.
//
// apply_proposal chooses by target kind: "constraint" and "non_goal" rewrite one element of
// the project's array (enforcement_apply_indexed); "phase" stores the payload's "path_globs"
// value as the phase's path_globs; "decision" stores "forbids" as the decision's forbids (an
// array of strings, else "forbids must be a JSON array of strings"); "spec_doc" maps the node
// to each distinct glob of "governs_globs" (a non-empty array of strings) unless the node
// already has a mapping in the project (AlreadyMapped, nothing written), all mappings in one
// savepoint. A phase, decision or node that the proposal names must belong to the proposal's
// own project (the id comes from the model's reply): another project's record is refused as
// "malformed proposal: …" and nothing is written; a missing one is its module's not-found
// error. A non-empty item_text must still equal the phase's name or the decision's text, else
// "stale proposal: item text changed since derivation". Nothing but the target is written: no
// version event, search index, mirror, digest or snapshot step. The caller holds the lock and
// makes the apply and the proposal's status change one unit.
//
// parsed_payload reads the payload text: not JSON is a Serialization error; not an object
// "malformed proposal: '{kind}' payload is not a JSON object"; without the required member
// "malformed proposal: '{kind}' payload missing required field '{member}'".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/enforcement_proposal.h"
#include "db/sqlite.h"

namespace quorvane::enforcement::apply {

// requires: main lock.

using db::enforcement_proposal::EnforcementProposal;

enum class ApplyOutcome { Applied, AlreadyMapped };

Result<ApplyOutcome> apply_proposal(db::Connection& conn, const EnforcementProposal& proposal);

Result<nlohmann::json> parsed_payload(std::string_view payload_text, std::string_view target_kind,
                                      std::string_view required_member);

// The spec-document step on its own (the node's project checked by apply_proposal).
Result<ApplyOutcome> apply_spec_doc_inner(db::Connection& conn, const EnforcementProposal& proposal);

}  // namespace quorvane::enforcement::apply
