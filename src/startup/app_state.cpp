#include "startup/app_state.h"

#include "db/registry_sync.h"
#include "workflows/ipc.h"
#include "workflows/spec_node_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/hook_secret.h"
#include "api/local_token.h"
#include "auth/storage.h"
#include "core/home_dir.h"
#include "db/open.h"
#include "db/registry.h"
#include "logging/log.h"

namespace quorvane::startup {

namespace fs = std::filesystem;

namespace {

constexpr int kAuthBusyTimeoutMs = 5000;


std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

BackfillHook& backfill_hook() {
  static BackfillHook hook;
  return hook;
}

BackfillHook current_backfill_hook() {
  std::lock_guard lock(hook_mutex());
  return backfill_hook();
}

// The gateway's client from the environment, or the reason there is none (offline).
std::expected<app::state::GatewayClient, gateway::GatewayClientError> make_gateway_client() {
  auto config = gateway::GatewayClientConfig::from_env();
  if (!config) return std::unexpected(config.error());
  return app::state::GatewayClient(std::move(*config));
}

std::optional<db::Connection> open_registry() {
  auto path = db::registry::registry_db_path();
  if (!path) {
    logging::error("could not resolve registry.db path", {{"database", "registry.db"}, {"error", path.error().display()}});
    return std::nullopt;
  }
  auto conn = db::open_registry(*path);
  if (!conn) {
    logging::warn("registry.db unavailable", {{"database", "registry.db"}, {"error", conn.error().display()}});
    return std::nullopt;
  }
  return std::move(*conn);
}

// The token store holds the signed-in user's tokens (encrypted, but still secrets): it and the
// journal files SQLite derives from it are private. SQLite gives a new journal the mode of the
// database file, so creating the file at 0600 first covers them; older files are narrowed.
void make_token_store_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path journal = path;
    journal += suffix;
    (void)::chmod(journal.c_str(), 0600);
  }
}

std::optional<db::Connection> open_token_store() {
  auto home = core::home_dir::home_quorvane_dir();
  if (!home) {
    logging::warn("home directory unknown; auth.db unavailable", {{"database", kAuthDbName}});
    return std::nullopt;
  }
  const fs::path path = *home / kAuthDbName;
  make_token_store_private(path);
  auto conn = db::Connection::open_read_write(path.native());
  if (conn) {
    if (int rc = sqlite3_busy_timeout(conn->get(), kAuthBusyTimeoutMs); rc != SQLITE_OK) {
      conn = fail(db::sqlite_error(conn->get(), rc));
    }
  }
  if (!conn) {
    logging::error("could not open auth.db", {{"database", kAuthDbName}, {"error", conn.error().display()}});
    return std::nullopt;
  }
  for (std::string_view statement : auth::storage::kSchemaStatements) {
    if (auto done = conn->exec(statement); !done) {
      logging::error("auth.db schema init failed",
                     {{"database", kAuthDbName}, {"error", done.error().display()}, {"phase", "schema_init"}});
      return std::nullopt;
    }
  }
  return std::move(*conn);
}

// Creates `dir` at 0700 when it is missing (its own missing parents follow the umask).
std::error_code create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return {};
  ec.clear();
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// The data folder holds the main and version databases, so it is private: the application data
// directory is created 0700, and the `.quorvane` folder inside it is 0700 after every start,
// also when an older release left it wider. The databases themselves are made owner-only by
// their opening.
Status make_data_folder(const fs::path& app_data_dir, const fs::path& folder) {
  auto io_failure = [&](const fs::path& path, const std::error_code& ec) {
    return fail(QuorvaneError::io(fmt::format("could not create {}: {}", path.string(), ec.message())));
  };
  if (auto ec = create_private_dir(app_data_dir)) return io_failure(app_data_dir, ec);
  if (auto ec = create_private_dir(folder)) return io_failure(folder, ec);
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) != 0700 &&
      ::chmod(folder.c_str(), 0700) != 0) {
    return fail(QuorvaneError::io(fmt::format("could not make {} private: {}", folder.string(), std::strerror(errno))));
  }
  return {};
}

// The thread belongs to the state, which stops it and waits for it before it goes. It holds
// the connections it uses, not the state: the state's last holder would otherwise be this
// thread, and waiting for itself at the state's end.
void start_backfill(app::state::AppState& state) {
  BackfillHook hook = current_backfill_hook();
  std::shared_ptr<db::SharedConnection> main_db = state.db;
  std::shared_ptr<db::ReadPool> reads = state.read_db;
  std::shared_ptr<db::ReadPool> hook_reads = state.hook_db;
  std::shared_ptr<change_tracking::watcher_manager::WatcherManager> watchers = state.watcher_manager;
  try {
    state.start_backfill([main_db, reads, hook_reads, watchers, hook = std::move(hook)](std::stop_token stop) {
      if (hook) {
        auto db = main_db->lock();
        hook(*db);
      } else if (auto done = workflows::spec_node_sync::backfill_all_projects(*main_db, reads.get(), stop); !done) {
        // A project that fails is logged by the back-fill itself; the whole run is best effort.
        logging::warn("spec backfill failed (non-fatal)", {{"error", done.error().display()}});
      }
      // A project made active while the back-fill rewrote it has its hooks' copy of the graph
      // brought up to what the back-fill left.
      if (stop.stop_requested() || !watchers) return;
      if (auto active = watchers->active_project_id()) workflows::ipc::build_hook_graph_ahead(hook_reads.get(), *active);
    });
  } catch (const std::system_error&) {
    // Without this thread the spec nodes would silently stay stale; the start-up stops instead.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// Projects made before the registry was kept in step, or while it was unavailable, get their
// entries now, so that each can be given a folder. Failing only logs: the registry is optional.
void register_existing_projects(app::state::AppState& state) {
  auto registered = db::registry_sync::register_all_projects(*state.db, state.registry_db);
  if (!registered) {
    logging::warn("registering projects in the registry failed (non-fatal)", {{"error", registered.error().display()}});
  } else if (*registered > 0) {
    logging::info("registered projects in the registry", {{"count", *registered}});
  }
}

}  // namespace

void set_backfill_hook(BackfillHook hook) {
  std::lock_guard lock(hook_mutex());
  backfill_hook() = std::move(hook);
}

Result<app::state::AssembledState> build_app_state(const fs::path& app_data_dir, uint16_t mcp_port) {
  const fs::path folder = app_data_dir / ".quorvane";
  if (auto made = make_data_folder(app_data_dir, folder); !made) return fail(made.error());

  auto db = db::open(folder / "quorvane.db");
  if (!db) return fail(db.error());
  auto version_db = db::open_version(folder / "quorvane.version.db");
  if (!version_db) return fail(version_db.error());

  std::optional<db::Connection> registry_db = open_registry();
  std::optional<db::Connection> auth_db = open_token_store();

  std::optional<app::state::GatewayClient> gateway;
  if (auto client = make_gateway_client()) {
    gateway = std::move(*client);
  } else {
    logging::info("gateway client not configured", {{"error", client.error().display()}, {"mode", "offline"}});
  }

  auto token = api::local_token::new_token();
  if (!token) return fail(token.error());
  auto hook_secret = api::hook_secret::ensure_hook_secret();
  if (!hook_secret) return fail(hook_secret.error());

  app::state::AppStateInit init;
  init.db = std::move(*db);
  init.version_db = std::move(*version_db);
  init.registry_db = std::move(registry_db);
  init.auth_db = std::move(auth_db);
  init.local_api_token = std::move(*token);
  init.hook_secret = std::move(*hook_secret);
  init.data_dir = app_data_dir;
  init.mcp_port = mcp_port;
  auto assembled = app::state::make_state(std::move(init));
  assembled.state->gateway = std::move(gateway);

  register_existing_projects(*assembled.state);
  start_backfill(*assembled.state);

  logging::info("app state assembled",
                {{"databases_open", true}, {"gateway_configured", assembled.state->gateway.has_value()}});
  return assembled;
}

}  // namespace quorvane::startup
