// Requested topology derivations, kept on disk until they have run: one row per project (its
// trigger, a generation counted up by every request, when first asked), so a derivation asked
// for (by an import's apply, in the apply's own transaction, or when the sink takes a request
// off its queue) survives the process ending before it ran or while it was writing.
//
// request_derivation adds the project's row or counts its generation up, keeping the stronger
// trigger (watcher < apply < manual). request_interrupted_derivations asks again for every
// project with a run still open (a pass cut short by the process's end): start-up calls it
// before it closes those runs. finish_derivation removes the row only if no request came
// after `generation` was read, so a request made during a pass is kept for the next one.
// Database failures are the Database kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace quorvane::db::topology_request {

// requires: main lock; main read for the reads.

struct PendingDerivation {
  std::string project_id;
  std::string trigger;
  int64_t generation = 0;
};

Status request_derivation(Connection& conn, std::string_view project_id, std::string_view trigger);
Result<int64_t> request_interrupted_derivations(Connection& conn);
// Oldest request first.
Result<std::vector<PendingDerivation>> list_pending_derivations(Connection& conn);
Result<std::optional<int64_t>> pending_generation(Connection& conn, std::string_view project_id);
Status finish_derivation(Connection& conn, std::string_view project_id, int64_t generation);

}  // namespace quorvane::db::topology_request
