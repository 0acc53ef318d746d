#include "db/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/health.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace quorvane::db {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBackupsKept = 3;
constexpr int kPagesPerStep = 100;

// The well-formed UTF-8 sequence starting at `i`: `valid` bytes long, or invalid with
// `invalid` bytes making up its longest ill-formed prefix (at least 1).
struct Utf8Step {
  std::size_t valid = 0;
  std::size_t invalid = 0;
};

Utf8Step utf8_step(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {1, 0};
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t n = 1;
  for (; n <= continuation && i + n < text.size(); ++n) {
    unsigned char b = byte(i + n);
    bool ok = n == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (n == continuation + 1) return {n, 0};
  return {0, n};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (step.valid == 0) return false;
    i += step.valid;
  }
  return true;
}

std::optional<std::string> utf8_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (!is_valid_utf8(raw)) return std::nullopt;
  return raw;
}

// The directory that holds the database's copies and the prefix their names start with.
struct BackupLocation {
  fs::path dir;
  std::string prefix;
};

std::optional<BackupLocation> backup_location(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  auto stem = utf8_text(path.stem());
  if (!stem || stem->empty()) return std::nullopt;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return BackupLocation{dir, fmt::format("{}.backup-v", *stem)};
}

// SQLite's side files of a copy ("<copy>-wal", "<copy>-shm", "<copy>-journal"), which a reader of
// the copy may leave behind. Their names start like a copy's but they are none.
constexpr std::string_view kSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

bool is_side_file(std::string_view name) {
  for (std::string_view suffix : kSideFileSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

struct BackupEntry {
  fs::path path;
  fs::file_time_type modified;
};

// The database's copies in listing order; none when the location or listing is unusable.
std::optional<std::vector<BackupEntry>> list_backups(const fs::path& path) {
  auto location = backup_location(path);
  if (!location) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(location->dir, ec);
  if (ec) return std::nullopt;
  const auto epoch = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  std::vector<BackupEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::error_code entry_ec;
    if (!fs::is_regular_file(entry, entry_ec)) continue;
    auto name = utf8_text(entry.filename());
    if (!name || !name->starts_with(location->prefix) || is_side_file(*name)) continue;
    auto modified = fs::last_write_time(entry, entry_ec);
    entries.push_back({entry, entry_ec ? epoch : modified});
  }
  return entries;
}

// An absolute path for a "file:" URI: the characters a URI gives meaning to are escaped.
std::string uri_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  const std::string& raw = (ec ? path : absolute).native();
  std::string out;
  for (unsigned char c : raw) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes the group's and others' permissions away from a regular file; the owner's stay as they
// are (a file made read-only on purpose stays read-only). A missing file is fine.
void narrow_to_owner(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & 077) != 0) (void)::chmod(path.c_str(), info.st_mode & 0700);
}

bool file_exists(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

int64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::max<int64_t>(ms, 0);
}

// Copies the source's main database into a new file at `destination`, 100 pages per step, and
// returns the destination's connection. A busy or locked source ends the copy.
Result<Connection> online_copy(Connection& source, const fs::path& destination) {
  // The copy holds what the database holds (tokens among it): it is created owner-only before
  // SQLite opens it, since SQLite would create it with the umask's wider default.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(QuorvaneError::io(fmt::format("{}: {}", backup::path_text(destination), std::strerror(errno))));
  ::close(fd);
  auto dest = Connection::open(destination.native(),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!dest) return fail(dest.error());
  sqlite3_backup* copy = sqlite3_backup_init(dest->get(), "main", source.get(), "main");
  if (!copy) return fail(sqlite_error(dest->get(), sqlite3_errcode(dest->get())));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(copy, kPagesPerStep);
  } while (rc == SQLITE_OK);
  int finished = sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) return fail(QuorvaneError::database(sqlite3_errstr(rc), rc));
  if (finished != SQLITE_OK) return fail(sqlite_error(dest->get(), finished));
  return dest;
}

}  // namespace

void maybe_backup_before_migration(const fs::path& path, uint32_t target_version, std::string_view name) {
  uint32_t version = backup::read_user_version(path);
  if (version == 0 || version >= target_version) return;
  // A start that failed during migration left the file as it was: its copy from that attempt is
  // still a copy of this file, and taking another at every retry would push the copy from before
  // the first attempt out of the newest three.
  if (auto current = backup::latest_copy_still_current(path, version)) {
    logging::info("pre-migration backup already taken; file unchanged since",
                  {{"database", name}, {"old_version", version}, {"backup", backup::path_text(*current)}});
    return;
  }
  auto copy = backup::create_pre_migration_backup(path, version);
  if (copy) {
    logging::info("pre-migration backup created", {{"database", name},
                                                   {"old_version", version},
                                                   {"latest_version", target_version},
                                                   {"backup", backup::path_text(*copy)}});
  } else {
    logging::warn("pre-migration backup failed; proceeding without backup",
                  {{"database", name}, {"old_version", version}, {"error", copy.error().display()}});
  }
}

namespace backup {

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    Utf8Step step = utf8_step(raw, i);
    if (step.valid > 0) {
      out.append(raw, i, step.valid);
      i += step.valid;
    } else {
      out += "\xEF\xBF\xBD";
      i += step.invalid;
    }
  }
  return out;
}

uint32_t read_user_version(const fs::path& path) {
  if (!file_exists(path)) return 0;
  auto conn = Connection::open(path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return 0;
  auto version = conn->query_int64("PRAGMA user_version");
  if (!version || *version < 0) return 0;
  return static_cast<uint32_t>(*version);
}

Result<fs::path> create_pre_migration_backup(const fs::path& path, uint32_t current_version) {
  if (!file_exists(path)) return fail_other(fmt::format("cannot back up missing database: {}", path_text(path)));
  if (!path.has_relative_path()) {
    return fail_other(fmt::format("database path has no parent directory: {}", path_text(path)));
  }
  fs::path dir = path.parent_path();
  auto stem = utf8_text(path.stem());
  if (!stem || stem->empty()) {
    return fail_other(fmt::format("database path has no filename stem: {}", path_text(path)));
  }
  std::string extension = "db";
  if (path.has_extension()) {
    if (auto ext = utf8_text(path.extension())) extension = ext->substr(1);
  }
  fs::path destination =
      dir / fmt::format("{}.backup-v{}-{}.{}", *stem, current_version, unix_millis_now(), extension);

  auto source = Connection::open(path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!source) {
    return fail(QuorvaneError::other(
        fmt::format("backup: open source for read failed: {}: {}", path_text(path), source.error().message())));
  }
  std::error_code ignored;
  auto copied = online_copy(*source, destination);
  if (!copied) {
    fs::remove(destination, ignored);
    const auto& error = copied.error();
    return fail(QuorvaneError::other(fmt::format("backup: sqlite backup API failed: {}", error.message())).because(error));
  }
  // A copy of a damaged file is worthless for recovery, and keeping it would prune away the
  // copies taken while the file was still healthy. The original stays untouched beside it.
  auto intact = health::check_integrity(*copied);
  copied->close();
  if (!intact || !*intact) {
    fs::remove(destination, ignored);
    return fail_other(fmt::format("backup: copy of a damaged database discarded: {}", path_text(path)));
  }
  prune_old_backups(path, kBackupsKept);
  return destination;
}

void prune_old_backups(const fs::path& path, std::size_t keep) {
  auto entries = list_backups(path);
  if (!entries || entries->size() <= keep) return;
  std::stable_sort(entries->begin(), entries->end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.modified > b.modified; });
  for (std::size_t i = keep; i < entries->size(); ++i) {
    std::error_code ignored;
    const fs::path& copy = (*entries)[i].path;
    if (!fs::remove(copy, ignored)) continue;
    for (std::string_view suffix : kSideFileSuffixes) {
      fs::path side = copy;
      side += suffix;
      fs::remove(side, ignored);
    }
  }
}

std::optional<fs::path> find_latest_backup(const fs::path& path) {
  auto entries = list_backups(path);
  if (!entries) return std::nullopt;
  const BackupEntry* latest = nullptr;
  for (const auto& entry : *entries) {
    if (!latest || entry.modified > latest->modified) latest = &entry;
  }
  if (!latest) return std::nullopt;
  return latest->path;
}

std::optional<fs::path> find_latest_healthy_backup(const fs::path& path) {
  auto entries = list_backups(path);
  if (!entries || entries->empty()) return std::nullopt;
  std::stable_sort(entries->begin(), entries->end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.modified > b.modified; });
  for (const auto& entry : *entries) {
    // Read-write when possible, so closing the copy removes the side files its reading makes.
    auto copy = Connection::open(entry.path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!copy) copy = Connection::open(entry.path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!copy) continue;
    auto intact = health::check_integrity(*copy);
    if (intact && *intact) return entry.path;
  }
  return find_latest_backup(path);
}

std::optional<fs::path> latest_copy_still_current(const fs::path& path, uint32_t version) {
  auto location = backup_location(path);
  auto latest = find_latest_backup(path);
  if (!location || !latest) return std::nullopt;
  auto name = utf8_text(latest->filename());
  if (!name || !name->substr(location->prefix.size()).starts_with(fmt::format("{}-", version))) return std::nullopt;

  struct stat file {}, copy {};
  if (::stat(path.c_str(), &file) != 0 || ::stat(latest->c_str(), &copy) != 0) return std::nullopt;
  if (file.st_size != copy.st_size) return std::nullopt;
  // Written after the file's last change: nothing has touched the file since the copy was made.
  auto modified_at = [](const struct stat& info) { return std::pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec); };
  if (modified_at(file) > modified_at(copy)) return std::nullopt;

  // Read through an immutable view, so checking the copy neither writes side files nor changes
  // its modification time.
  auto view = Connection::open("file:" + uri_path(*latest) + "?immutable=1",
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!view) return std::nullopt;
  auto intact = health::check_integrity(*view);
  if (!intact || !*intact) return std::nullopt;
  return latest;
}

void make_private(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = path;
    file += suffix;
    narrow_to_owner(file);
  }
  if (auto entries = list_backups(path)) {
    for (const auto& entry : *entries) narrow_to_owner(entry.path);
  }
}

}  // namespace backup
}  // namespace quorvane::db
