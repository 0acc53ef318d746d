#include "db/savepoint.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::db::savepoint {

Status begin(Connection& conn, std::string_view name) { return conn.exec(fmt::format("SAVEPOINT {}", name)); }

Status release(Connection& conn, std::string_view name) { return conn.exec(fmt::format("RELEASE {}", name)); }

void abandon(Connection& conn, std::string_view name) {
  if (auto s = conn.exec(fmt::format("ROLLBACK TO {}", name)); !s) {
    logging::warn("savepoint rollback failed", {{"error", s.error().display()}});
  }
  (void)conn.exec(fmt::format("RELEASE {}", name));
}

}  // namespace quorvane::db::savepoint
