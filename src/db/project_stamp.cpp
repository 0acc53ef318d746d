/*
 * Builds the SQL text of three triggers from two shared statement fragments; it runs nothing
 * itself.
 */
#include "db/project_stamp.h"

#include <fmt/format.h>

namespace quorvane::db::project_stamp {

std::string project_stamp_triggers(std::string_view stamp_table, std::string_view watched_table,
                                   std::string_view prefix) {
  const std::string upsert = fmt::format(
      "    INSERT INTO {0} (project_id, version) VALUES (NEW.project_id, random())\n"
      "        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;\n",
      stamp_table);
  // As a plain UPDATE, this changes nothing when the project has no stamp row.
  const std::string renew = fmt::format("    UPDATE {} SET version = random() WHERE project_id = OLD.project_id;\n",
                                        stamp_table);
  // Moving a row from project A to B renews A, then upserts B; if the project stays the same, its
  // version is written twice.
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON {1} BEGIN\n{2}END;\n"
      "CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE ON {1} BEGIN\n{3}{2}END;\n"
      "CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON {1} BEGIN\n{3}END;\n",
      prefix, watched_table, upsert, renew);
}

}  // namespace quorvane::db::project_stamp
