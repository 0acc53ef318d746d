#include "db/open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The failure with the database's name and file in front, so a start that stops on it says
// which file is full, read-only or damaged. The kind and SQLite's code stay as they were.
QuorvaneError naming_the_file(const QuorvaneError& error, const DatabaseKind& kind, const fs::path& path) {
  const std::string place = fmt::format("{} ({})", kind.name, backup::path_text(path));
  std::string message = error.message();
  const std::string named = fmt::format("{}: ", kind.name);
  if (message.starts_with(named)) {
    message = fmt::format("{}: {}", place, message.substr(named.size()));
  } else {
    message = fmt::format("{}: {}", place, message);
  }
  switch (error.kind()) {
    case ErrorKind::Database: return QuorvaneError::database(std::move(message), error.sqlite_code());
    case ErrorKind::Serialization: return QuorvaneError::serialization(std::move(message)).because(error);
    case ErrorKind::Io: return QuorvaneError::io(std::move(message)).because(error);
    default: return QuorvaneError::other(std::move(message)).because(error);
  }
}

// The database holds every project's bearer token: a new file is created owner-only (SQLite
// gives its -wal and -shm files the database file's mode), and an older one, its side files and
// its copies lose any group or other permission, at every opening.
void make_private(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  backup::make_private(path);
}

// A file SQLite cannot read as a database is as damaged as one that fails the integrity check:
// it raises the same corruption alert, which start-up reports to the user.
void record_unreadable(const QuorvaneError& error, const DatabaseKind& kind, const fs::path& path) {
  const int code = error.sqlite_primary_code();
  if (error.kind() != ErrorKind::Database || (code != SQLITE_NOTADB && code != SQLITE_CORRUPT)) return;
  logging::error("database file is not readable as a database — corruption detected",
                 {{"database", kind.name}, {"error", error.message()}});
  std::optional<std::string> backup;
  if (auto latest = backup::find_latest_healthy_backup(path)) backup = backup::path_text(*latest);
  health::record_corruption({std::string(kind.name), fmt::format("integrity check failed: {}", error.message()), backup});
}

Result<Connection> open_database(const fs::path& path, const DatabaseKind& kind) {
  maybe_backup_before_migration(path, kind.target_version, kind.name);
  make_private(path);

  auto conn = Connection::open_read_write(path.native());
  if (!conn) {
    logging::error("database connection failed", {{"database", kind.name}, {"error", conn.error().message()}});
    return fail(naming_the_file(conn.error(), kind, path));
  }
  if (int rc = sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return fail(naming_the_file(sqlite_error(conn->get(), rc), kind, path));
  }

  int64_t opening_version = conn->query_int64("PRAGMA user_version").value_or(0);

  if (auto initialized = kind.initialize(*conn); !initialized) {
    record_unreadable(initialized.error(), kind, path);
    return fail(naming_the_file(initialized.error(), kind, path));
  }

  if (auto healthy = health::run_startup_health_check(*conn, kind.name, path); !healthy) {
    // Put the old version back so the next opening treats the file as not yet migrated.
    (void)conn->exec(fmt::format("PRAGMA user_version = {};", opening_version));
    return fail(naming_the_file(QuorvaneError::other(healthy.error().message()), kind, path));
  }

  logging::info("database connection opened", {{"database", kind.name}, {"path", backup::path_text(path)}});
  return std::move(*conn);
}

}  // namespace

Result<Connection> open(const fs::path& path) {
  auto conn = open_database(path, kMain);
  // A larger cache only speeds reads up: failing to set it keeps the default.
  if (conn) (void)size_page_cache(*conn, kMainPageCacheBytes);
  return conn;
}

Status size_page_cache(Connection& conn, std::size_t max_bytes) {
  constexpr std::size_t kDefaultBytes = std::size_t{2} << 20;
  const char* file = sqlite3_db_filename(conn.get(), "main");
  if (!file || !*file) return {};
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  const std::size_t bytes = std::clamp<std::size_t>(static_cast<std::size_t>(size) / 4, kDefaultBytes,
                                                    std::max(kDefaultBytes, max_bytes));
  return conn.exec(fmt::format("PRAGMA cache_size = -{};", bytes / 1024));
}
Result<Connection> open_version(const fs::path& path) { return open_database(path, kVersion); }
Result<Connection> open_registry(const fs::path& path) { return open_database(path, kRegistry); }

}  // namespace quorvane::db
