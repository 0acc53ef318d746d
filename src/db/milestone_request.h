// Milestone snapshots asked for and not yet stored, kept on disk so a milestone survives the
// process ending before its snapshot landed: the request is written in the transaction of the
// write that brings it about (a phase completed), removed once the snapshot is stored, and every
// request still here at start-up is taken then.
//
// request_milestone adds a request and returns its id. list_pending_milestones reads them oldest
// first. finish_milestone removes one (no error when it is already gone). Database failures are
// the Database kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace quorvane::db::milestone_request {

// requires: main lock; main read for list_pending_milestones.

struct PendingMilestone {
  int64_t id = 0;
  std::string label;
  // The field a failure's warning carries (for example phase_id and the phase's id).
  std::string log_key;
  std::string log_value;
  // When the request was written, in the version database's timestamp form: a milestone
  // snapshot with this label stored at or after it is the one the request asked for.
  std::string requested_at;
};

Result<int64_t> request_milestone(Connection& conn, std::string_view label, std::string_view log_key,
                                  std::string_view log_value);
Result<std::vector<PendingMilestone>> list_pending_milestones(Connection& conn);
Status finish_milestone(Connection& conn, int64_t id);

}  // namespace quorvane::db::milestone_request
