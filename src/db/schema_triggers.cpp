/*
 * Compares stored trigger texts with the wanted ones and replaces the differing ones together.
 */
#include "db/schema_triggers.h"

#include <fmt/format.h>

namespace quorvane::db::schema_triggers {

Status ensure_triggers(Connection& conn, const std::vector<TriggerText>& triggers) {
  std::string replace;
  for (const auto& trigger : triggers) {
    auto stored = conn.query_optional_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                           trigger.name);
    if (!stored) return fail(stored.error());
    // A missing trigger gives an empty optional, which never equals the text, so it is created by
    // the same path.
    if (*stored == trigger.sql) continue;
    replace += fmt::format("DROP TRIGGER IF EXISTS {};\n{};\n", trigger.name, trigger.sql);
  }
  if (replace.empty()) return {};
  return exec_atomically(conn, replace);
}

}  // namespace quorvane::db::schema_triggers
