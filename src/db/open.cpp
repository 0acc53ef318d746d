#include "db/open.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "db/backup.h"
#include "db/health.h"
#include "db/registry_schema.h"
#include "db/schema.h"
#include "db/version_schema.h"
#include "logging/log.h"

namespace quorvane::db {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct DatabaseKind {
  std::string_view name;  // used in logs, backup decisions and alerts
  uint32_t target_version;
  Status (*initialize)(Connection&);
};

constexpr DatabaseKind kMain{"quorvane.db", schema::kMainSchemaVersion, &schema::initialize_db};
constexpr DatabaseKind kVersion{"version.db", version_schema::kVersionSchemaVersion,
                                &version_schema::initialize_version_db};
constexpr DatabaseKind kRegistry{"registry.db", registry_schema::kRegistrySchemaVersion,
                                 &registry_schema::initialize_registry_db};

Result<Connection> open_database(const fs::path& path, const DatabaseKind& kind) {
  maybe_backup_before_migration(path, kind.target_version, kind.name);

  auto conn = Connection::open_read_write(path.native());
  if (!conn) {
    logging::error("database connection failed", {{"database", kind.name}, {"error", conn.error().message()}});
    return fail(conn.error());
  }
  if (int rc = sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return fail(sqlite_error(conn->get(), rc));
  }

  int64_t opening_version = conn->query_int64("PRAGMA user_version").value_or(0);

  if (auto initialized = kind.initialize(*conn); !initialized) return fail(initialized.error());

  if (auto healthy = health::run_startup_health_check(*conn, kind.name, path); !healthy) {
    // Put the old version back so the next opening treats the file as not yet migrated.
    (void)conn->exec(fmt::format("PRAGMA user_version = {};", opening_version));
    return fail_other(healthy.error().message());
  }

  logging::info("database connection opened", {{"database", kind.name}, {"path", backup::path_text(path)}});
  return std::move(*conn);
}

}  // namespace

Result<Connection> open(const fs::path& path) { return open_database(path, kMain); }
Result<Connection> open_version(const fs::path& path) { return open_database(path, kVersion); }
Result<Connection> open_registry(const fs::path& path) { return open_database(path, kRegistry); }

}  // namespace quorvane::db
