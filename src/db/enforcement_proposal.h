// Enforcement proposals (main-database table `enforcement_proposal`): machine-checkable forms
// the language model proposed for a project's prose rules, waiting for the user's review.
//
// A proposal targets one item of its project: "constraint" and "non_goal" name a position of
// the project's array ("constraints[2]", "non_goals[0]"), "phase" and "decision" a record id,
// "spec_doc" a context node id. Its payload is the text of a JSON object. item_text is the
// target's text as the derivation saw it (empty when unknown); acceptance compares it with the
// current text. Status goes pending → accepted or pending → rejected, never back.
//
// Functions run on the caller's locked connection. A missing proposal is the not-found error
// "enforcement proposal not found: {id}". set_status takes only "accepted" or "rejected"
// ("invalid enforcement proposal status '{}': must be accepted or rejected", nothing written).
// replace_pending deletes every pending proposal of the project (whatever its source) and
// inserts the new ones in one savepoint: the whole pending set is replaced or left as it was.
// Lists are newest first, proposals created in the same millisecond ordered by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::enforcement_proposal {

// requires: main lock; main read for the reads.

struct EnforcementProposal {
  std::string id;
  std::string project_id;
  std::string target_kind;  // "constraint", "non_goal", "phase", "decision" or "spec_doc"
  std::string target_ref;
  std::string payload;  // JSON object text
  bool enforceable = true;
  std::string reason;
  std::string status;  // "pending", "accepted" or "rejected"
  std::string source;  // "import", "novicoder" or "manual"
  std::string created_at;
  std::string item_text;

  bool operator==(const EnforcementProposal&) const = default;
};

// One proposal about to be inserted; project, source, id, status and time come from the batch.
struct NewProposal {
  std::string target_kind;
  std::string target_ref;
  std::string payload;
  bool enforceable = false;
  std::string reason;
  std::string item_text;

  bool operator==(const NewProposal&) const = default;
};

// The eleven members in field order; enforceable a boolean, payload a string holding the JSON
// text (never a nested object), every other member a string.
void to_json(nlohmann::ordered_json& out, const EnforcementProposal& proposal);

// Maps a row of the eleven columns in field order; enforceable is true when non-zero.
Result<EnforcementProposal> row_to_proposal(const Statement& row);

Result<EnforcementProposal> get_proposal(Connection& conn, std::string_view id);
// The project's proposals, newest first; with a status only those of exactly that status (an
// unknown word matches none).
Result<std::vector<EnforcementProposal>> list_by_project(Connection& conn, std::string_view project_id,
                                                         const std::optional<std::string>& status);
// Returns the proposal as stored afterwards.
Result<EnforcementProposal> set_status(Connection& conn, std::string_view id, std::string_view status);
// Returns the number of proposals inserted (all of them).
Result<uint64_t> replace_pending(Connection& conn, std::string_view project_id, std::string_view source,
                                 const std::vector<NewProposal>& proposals);

}  // namespace quorvane::db::enforcement_proposal
