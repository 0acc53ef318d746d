// POST /api/v1/internal/version/rollback: puts the whole planning state back to a snapshot.
//
// The snapshot's row is read under the version database alone, the parts of a document kept as
// parts a batch at a time under short holds of it, and the document parsed with no lock held;
// the restore's plan is read from the main database's last commit on a read connection, with
// the rows written meanwhile watched (db::rollback::plan_restore), also with no lock held; then,
// holding the main database and the version database (in that order), the restore runs as one
// transaction (db::rollback::restore_project_state), writing only what the plan left to it. Answers 200
// {"snapshot_id": id, "status": "restored"}; 404 "snapshot not found: {}" for an unknown id,
// 400 with the reader's message for a document that does not read, 500 for a row the schema
// refuses; a failure changes nothing. Once both databases are released: the registry entries
// follow the projects (a deleted project's entry goes, a restored project's is named or
// created), the file watcher stops when its project was deleted, the discovery manifest is
// rewritten and every installed agent configuration is re-synced with the current tokens, as a
// token rotation does; none of these fails the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::rollback {

struct RollbackRequest {
  static constexpr std::string_view kRecordName = "RollbackRequest";

  int64_t snapshot_id = 0;

  template <typename R>
  void read(R& r) {
    r.required("snapshot_id", snapshot_id);
  }
};

Response rollback_to_snapshot(const app::StateHandle& state, Request& request);

// Called with "prepared" once the document is read and parsed and the restore planned, before the restore takes its
// locks: for tests that hold a rollback there. Empty by default.
void set_pause_hook(std::function<void(std::string_view phase)> hook);

}  // namespace quorvane::api::handlers::rollback
