#include "auth/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>

#include "core/atomic_write.h"
#include "core/home_dir.h"
#include "logging/log.h"

namespace quorvane::auth::keychain {

namespace {

// ---- Secret Service ----------------------------------------------------------------------------

enum class SecretOutcome { Done, Absent, Unavailable, Failed };

struct SecretAnswer {
  SecretOutcome outcome = SecretOutcome::Done;
  std::string bytes;  // the item's secret, for a lookup that found one
  std::string error;  // the service's text otherwise
};

// One call into libsecret at a time: its synchronous calls spin a private main loop each.
std::mutex& secret_service_mutex() {
  static std::mutex mutex;
  return mutex;
}

const SecretSchema* key_schema() {
  static const SecretSchema* schema = [] {
    static SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "dev.quorvane.app.AuthKey";
    // Items are found by their two attributes, whichever schema wrote them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return &s;
  }();
  return schema;
}

// Reaches the session bus that every Secret Service lives on: none when it cannot be reached,
// with the reason. Without DBUS_SESSION_BUS_ADDRESS, GIO looks for the user's bus socket and
// then, with a display set, spawns dbus-launch; no such program, or a dbus-launch that fails,
// is only one more way of having no Secret Service here. GIO ends the process when its shared
// session-bus connection closes; a keyring session that goes away must only make the keychain
// unavailable, so that is turned off on the connection reached.
std::optional<std::string> session_bus_unreachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (!error) return std::nullopt;
  std::string why = error->message ? error->message : "no session bus";
  g_error_free(error);
  return why;
}

// Errors that mean no Secret Service can keep an item here: no session bus, a bus that could
// not be started (no dbus-launch, or one that failed), no keyring daemon to start, or a service
// without a collection (one that could only be made through a desktop prompt). A refused
// prompt, a timeout or any other answer of a service is a real failure.
bool means_unavailable(const GError* error) {
  if (error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR) return true;
  if (error->domain == G_IO_ERROR) {
    return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
      default: return false;
    }
  }
  return false;
}

SecretAnswer failure_of(GError* error) {
  SecretAnswer answer;
  answer.outcome = means_unavailable(error) ? SecretOutcome::Unavailable : SecretOutcome::Failed;
  answer.error = error->message ? error->message : "unknown Secret Service error";
  g_error_free(error);
  return answer;
}

SecretAnswer secret_lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(secret_service_mutex());
  if (auto why = session_bus_unreachable()) return {SecretOutcome::Unavailable, {}, std::move(*why)};
  const std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(key_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return failure_of(error);
  }
  if (!value) return {SecretOutcome::Absent, {}, {}};
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  SecretAnswer answer{SecretOutcome::Done, std::string(data ? data : "", data ? length : 0), {}};
  secret_value_unref(value);
  return answer;
}

SecretAnswer secret_store(std::string_view service, std::string_view account, const Key& key) {
  std::lock_guard lock(secret_service_mutex());
  if (auto why = session_bus_unreachable()) return {SecretOutcome::Unavailable, {}, std::move(*why)};
  const std::string s(service), a(account);
  const std::string label = fmt::format("{} {}", service, account);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                        "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return failure_of(error);
  if (!stored) return {SecretOutcome::Failed, {}, "the Secret Service did not store the item"};
  return {};
}

SecretAnswer secret_clear(std::string_view service, std::string_view account) {
  std::lock_guard lock(secret_service_mutex());
  if (auto why = session_bus_unreachable()) return {SecretOutcome::Unavailable, {}, std::move(*why)};
  const std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(key_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return failure_of(error);
  if (!removed) return {SecretOutcome::Absent, {}, {}};
  return {};
}

// ---- The key file ------------------------------------------------------------------------------

std::mutex& fallback_warning_mutex() {
  static std::mutex mutex;
  return mutex;
}
bool fallback_warned = false;

void warn_about_key_file(const std::filesystem::path& file, const std::string& why) {
  {
    std::lock_guard lock(fallback_warning_mutex());
    if (fallback_warned) return;
    fallback_warned = true;
  }
  logging::warn("no Secret Service can keep the token key; it is kept in a file, so the stored tokens are protected "
                "only by file permissions",
                {{"file", file.string()}, {"error", why}});
}

Result<std::filesystem::path> key_file() {
  auto path = key_file_path();
  if (!path) return fail(QuorvaneError::auth("could not determine home directory"));
  return *path;
}

// The file's bytes, or none when it does not exist.
Result<std::optional<std::string>> read_key_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(QuorvaneError::auth(
        fmt::format("keychain retrieve failed: {}: {}", file.string(), core::atomic_write::os_error_text(errno))));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(QuorvaneError::auth(fmt::format("keychain retrieve failed: {} is not a regular file", file.string())));
  }
  std::string bytes;
  char buffer[256];
  while (bytes.size() <= 4096) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return fail(QuorvaneError::auth(
          fmt::format("keychain retrieve failed: {}: {}", file.string(), core::atomic_write::os_error_text(error))));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<Key>> retrieve_from_file(const std::filesystem::path& file) {
  auto bytes = read_key_file(file);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<Key>();
  auto key = key_from_bytes(**bytes);
  if (!key) return fail(key.error());
  return std::optional<Key>(*key);
}

Status store_in_file(const std::filesystem::path& file, const Key& key) {
  if (auto folder = core::home_dir::ensure_home_quorvane_dir(); !folder) {
    return fail(QuorvaneError::auth(fmt::format("keychain store failed: {}", folder.error().message())));
  }
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto written = core::atomic_write::atomic_write(file, bytes); !written) {
    return fail(QuorvaneError::auth(fmt::format("keychain store failed: {}", written.error().display())));
  }
  return {};
}

}  // namespace

Result<Key> key_from_bytes(std::string_view bytes) {
  if (bytes.size() != kKeyBytes) {
    return fail(QuorvaneError::auth(
        fmt::format("keychain key has invalid length: expected {}, got {}", kKeyBytes, bytes.size())));
  }
  Key key;
  std::memcpy(key.data(), bytes.data(), kKeyBytes);
  return key;
}

std::optional<std::filesystem::path> key_file_path() {
  auto folder = core::home_dir::home_quorvane_path();
  if (!folder) return std::nullopt;
  return *folder / kKeyFileName;
}

void rearm_key_file_warning() {
  std::lock_guard lock(fallback_warning_mutex());
  fallback_warned = false;
}

Result<std::optional<Key>> retrieve_key_from_keychain(std::string_view service, std::string_view account) {
  logging::debug("keychain access", {{"operation", "read"}});
  SecretAnswer answer = secret_lookup(service, account);
  switch (answer.outcome) {
    case SecretOutcome::Done: {
      auto key = key_from_bytes(answer.bytes);
      OPENSSL_cleanse(answer.bytes.data(), answer.bytes.size());
      if (!key) return fail(key.error());
      return std::optional<Key>(*key);
    }
    case SecretOutcome::Failed:
      return fail(QuorvaneError::auth(fmt::format("keychain retrieve failed: {}", answer.error)));
    case SecretOutcome::Absent:
    case SecretOutcome::Unavailable: break;
  }
  auto file = key_file();
  if (!file) return fail(file.error());
  if (answer.outcome == SecretOutcome::Unavailable) warn_about_key_file(*file, answer.error);
  return retrieve_from_file(*file);
}

Status store_key_in_keychain(std::string_view service, std::string_view account, const Key& key) {
  SecretAnswer answer = secret_store(service, account, key);
  if (answer.outcome == SecretOutcome::Done) return {};
  // Whatever kept the service from storing (no collection behind its default alias, a refused
  // prompt, a locked keyring), the key goes to the file: the lookup finds no item there and so
  // reads the file from then on. Only the store is forgiving; a failed read is never absence.
  auto file = key_file();
  if (!file) return fail(file.error());
  warn_about_key_file(*file, answer.error);
  return store_in_file(*file, key);
}

Status delete_key_from_keychain(std::string_view service, std::string_view account) {
  SecretAnswer answer = secret_clear(service, account);
  if (answer.outcome == SecretOutcome::Done) return {};
  if (answer.outcome == SecretOutcome::Failed) {
    return fail(QuorvaneError::auth(fmt::format("keychain delete failed: {}", answer.error)));
  }
  auto file = key_file();
  if (!file) return fail(file.error());
  if (::unlink(file->c_str()) == 0) return {};
  if (errno == ENOENT) return fail(QuorvaneError::auth("keychain delete failed: no matching entry found"));
  return fail(QuorvaneError::auth(
      fmt::format("keychain delete failed: {}: {}", file->string(), core::atomic_write::os_error_text(errno))));
}

KeychainBackend os_keychain() {
  return KeychainBackend{store_key_in_keychain, retrieve_key_from_keychain, delete_key_from_keychain};
}

Result<Key> get_or_create_key_with_backend(const KeychainBackend& backend, std::string_view service,
                                           std::string_view account) {
  auto found = backend.retrieve(service, account);
  if (!found) return fail(found.error());
  if (*found) return **found;

  // Only the creation is serialised; readers of an existing key never wait here.
  static std::mutex create_lock;
  std::lock_guard lock(create_lock);
  auto again = backend.retrieve(service, account);
  if (!again) return fail(again.error());
  if (*again) return **again;

  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(QuorvaneError::auth("keychain store failed: the random source failed"));
  }
  if (auto stored = backend.store(service, account, key); !stored) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(stored.error());
  }
  return key;
}

Result<Key> get_or_create_key() { return get_or_create_key_with_backend(os_keychain(), kService, kAccount); }

}  // namespace quorvane::auth::keychain
