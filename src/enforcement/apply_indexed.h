// Acceptance into an element of a project's constraints or non_goals array.
//
// apply_indexed_array reads the position from target_ref, which must be "{array_name}[N]" with N
// an unsigned 64-bit decimal (one leading '+' allowed), else "malformed proposal: target_ref
// '{ref}' does not match '{array_name}[N]'". A position beyond the project's current array is
// "stale proposal: {array_name}[{N}] is out of range (project currently has {len} entries)"; a
// non-empty item_text that differs from the element's text (a string element, or the object's
// string member `item_member`) is "stale proposal: item text changed since derivation". The
// element becomes an object ({item_member: text} for a string element) with every payload member
// set on it; an element that is neither is "malformed project data: …". The whole array is
// written back as compact JSON with sorted object keys; nothing else of the project changes
// (its updated_at is renewed). Always Applied on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/enforcement_proposal.h"
#include "db/sqlite.h"
#include "enforcement/apply.h"

namespace quorvane::enforcement::apply_indexed {

// requires: main lock.

using apply::ApplyOutcome;

Result<ApplyOutcome> apply_indexed_array(db::Connection& conn, const db::enforcement_proposal::EnforcementProposal& proposal,
                                         std::string_view array_name, std::string_view item_member,
                                         std::string_view payload_member);

// The N of "{array_name}[N]", or none when the ref has another form.
std::optional<uint64_t> indexed_position(std::string_view target_ref, std::string_view array_name);

}  // namespace quorvane::enforcement::apply_indexed
