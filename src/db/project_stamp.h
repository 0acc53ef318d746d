// The triggers that keep a per-project stamp table current: a table (`stamp_table`) of one row
// per project, (project_id, version), whose version a write to a watched table renews with a
// fresh random() value inside the writer's own transaction.
//
// project_stamp_triggers answers the CREATE TRIGGER IF NOT EXISTS statements for a watched table
// that has a project_id column, named `<prefix>_insert`, `<prefix>_update`, `<prefix>_delete`:
// an insert upserts the new row's project; an update renews the old row's project and upserts
// the new one's; a delete only renews (when a project's deletion cascades to the watched rows,
// its stamp row may already be gone, and inserting one for the vanishing project would fail).
// Every name is the program's own text, never outside input.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::db::project_stamp {

std::string project_stamp_triggers(std::string_view stamp_table, std::string_view watched_table,
                                   std::string_view prefix);

}  // namespace quorvane::db::project_stamp
