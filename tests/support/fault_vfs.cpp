/*
 * Wraps SQLite's "unix" file system so that an opened file gets a copy of its methods table whose
 * write, sync and truncate first ask a per-thread counter whether to fail, and otherwise go on to
 * the real table. Constructing the layer makes the wrapper the default, arming restarts the
 * counter, and destroying the layer hands the default back. The wrapper and its tables are one
 * process-wide object, while the count belongs to the arming thread. The remaining functions read
 * a database through a read-only connection of their own, or copy its files.
 */
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "db/sqlite.h"

namespace quorvane::testing {

namespace {

// The default file system's methods have a few shapes (one per locking style); each gets a copy
// of its own with the counted calls replaced, so a file's methods pointer tells which real
// methods it stands for, and a file needs no storage of ours.
constexpr std::size_t kShapes = 8;

// real_methods[i] and counted[i] belong together, and the first `shapes` entries are filled. A
// filled entry must stay unchanged and in place, because open files point into `counted`.
struct Shim {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::array<const sqlite3_io_methods*, kShapes> real_methods{};
  std::array<sqlite3_io_methods, kShapes> counted{};
  std::size_t shapes = 0;
  std::mutex mutex;
};

// Static rather than owned by a FaultVfs, since SQLite keeps the pointer to a registered vfs and
// connections may outlive the layer that was there when they opened.
Shim& shim() {
  static Shim instance;
  return instance;
}

// Another thread has its own copy with armed false, so its writes are neither counted nor failed.
thread_local bool armed = false;
thread_local int nth = 0;
thread_local bool persistent = false;
thread_local int counted_writes = 0;
thread_local bool fired_here = false;

// Finds the real table by the address of the copy: calling the file's own xWrite instead would
// lead straight back into counted_write.
const sqlite3_io_methods* real_of(sqlite3_file* file) {
  Shim& s = shim();
  for (std::size_t i = 0; i < s.shapes; ++i) {
    if (file->pMethods == &s.counted[i]) return s.real_methods[i];
  }
  return file->pMethods;
}

// True when this call is the one that fails.
bool fault_now() {
  if (!armed) return false;
  ++counted_writes;
  // With nth = 3, Transient fails call 3 alone, while Persistent lets calls 1 and 2 through and
  // fails 3, 4, 5 and on. Failed calls are counted too.
  if (persistent ? counted_writes < nth : counted_writes != nth) return false;
  fired_here = true;
  return true;
}

int counted_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (fault_now()) return persistent ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return real_of(file)->xWrite(file, data, amount, offset);
}

int counted_sync(sqlite3_file* file, int flags) {
  if (fault_now()) return SQLITE_IOERR_FSYNC;
  return real_of(file)->xSync(file, flags);
}

int counted_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (fault_now()) return SQLITE_IOERR_TRUNCATE;
  return real_of(file)->xTruncate(file, size);
}

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  Shim& s = shim();
  // The real vfs passes itself, not the shim, so its xOpen sees the object it belongs to. It also
  // sets pMethods, which is swapped below.
  const int rc = s.real->xOpen(s.real, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  // Two threads may open the first file of a new shape at once; the lock keeps them from filling
  // the same slot.
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < s.shapes; ++i) {
    if (file->pMethods == s.real_methods[i]) {
      file->pMethods = &s.counted[i];
      return rc;
    }
  }
  if (s.shapes == kShapes) return rc;  // not counted: the loop would see fewer writes, never wrong ones
  s.real_methods[s.shapes] = file->pMethods;
  // The whole table is copied before three entries are replaced, so xRead, xLock, xClose and the
  // others run the real functions directly and stay out of the count.
  s.counted[s.shapes] = *file->pMethods;
  s.counted[s.shapes].xWrite = &counted_write;
  s.counted[s.shapes].xSync = &counted_sync;
  s.counted[s.shapes].xTruncate = &counted_truncate;
  file->pMethods = &s.counted[s.shapes];
  ++s.shapes;
  return rc;
}

// Gives a value a printable form: a blob of the bytes 0 and 255 becomes x'00ff', and numbers take
// SQLite's own conversion to text.
std::string column_text(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      std::string hex = "x'";
      char pair[3];
      for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
        hex += pair;
      }
      return hex + "'";
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length is asked after the text, because the conversion settles it, and it keeps what
      // follows an embedded zero byte.
      return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
  }
}

struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file);
    }
    // A lock held by another connection is waited for up to 5 seconds before a query fails.
    sqlite3_busy_timeout(handle, 5000);
  }
  ~Db() { sqlite3_close_v2(handle); }
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle));
    }
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(column_text(stmt, i));
      out.push_back(std::move(row));
    }
    // Finalized before the result is judged, so a failed step does not leave the statement open
    // when the exception is thrown.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle));
    return out;
  }
};

}  // namespace

FaultVfs::FaultVfs() {
  // The application's first connection configures the library for the whole process, which only
  // takes before the library's first use; finding a file system is one. A test binary running
  // this before any connection would leave every later test with the library's defaults.
  (void)db::Connection::open_read_write(":memory:");
  Shim& s = shim();
  std::lock_guard lock(s.mutex);
  if (s.real == nullptr) {
    s.real = sqlite3_vfs_find("unix");
    // All but the name, the list link and xOpen is taken over from the real vfs, so deleting a
    // journal, for one, is not counted.
    s.vfs = *s.real;
    s.vfs.zName = "quorvane-fault";
    s.vfs.pNext = nullptr;
    s.vfs.xOpen = &shim_open;
  }
  // Registering a vfs SQLite already knows just makes it the default again, so a later FaultVfs
  // can reuse the shim.
  sqlite3_vfs_register(&s.vfs, 1);
}

FaultVfs::~FaultVfs() {
  disarm();
  // Connections opened meanwhile keep the shim, which passes everything through from now on.
  sqlite3_vfs_register(shim().real, 1);
}

void FaultVfs::arm(int n, Mode mode) {
  nth = n;
  persistent = mode == Mode::Persistent;
  counted_writes = 0;
  fired_here = false;
  armed = true;
}

// The count and fired_here are left alone, so fired() and writes() still answer for the finished
// run until the next arm().
void FaultVfs::disarm() { armed = false; }

bool FaultVfs::fired() const { return fired_here; }

int FaultVfs::writes() const { return counted_writes; }

std::string database_digest(const std::string& file, const std::vector<std::string>& except, bool mask) {
  Db db(file);
  // The schema and its version too: a migration changes them.
  std::string digest = "== user_version " + db.rows("PRAGMA user_version")[0][0] + "\n";
  {
    std::vector<std::string> lines;
    for (const auto& row : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master")) {
      // The separator keeps column borders visible: "ab", "c" and "a", "bc" would otherwise give
      // the same line.
      std::string line = row[0] + '\x1f' + row[1] + '\x1f' + row[2] + '\x1f' + row[3];
      lines.push_back(mask ? masked(line) : std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    digest += "== schema\n";
    for (const auto& line : lines) digest += line + "\n";
  }
  // An underscore in LIKE matches any character, so it is escaped to leave out just the names that
  // really begin with "sqlite_".
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                   "ESCAPE '\\' ORDER BY name")) {
    const std::string& name = table[0];
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    std::vector<std::string> lines;
    for (const auto& row : db.rows("SELECT * FROM \"" + name + "\"")) {
      std::string line;
      for (const auto& value : row) line += value + '\x1f';
      lines.push_back(mask ? masked(line) : std::move(line));
    }
    // Sorted after masking: ids differ between runs, and sorting by them would put otherwise equal
    // rows in different places.
    std::sort(lines.begin(), lines.end());
    digest += "== " + name + "\n";
    for (const auto& line : lines) digest += line + "\n";
  }
  return digest;
}

void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    fs::path extra = from;
    // Appends to the whole name without a slash, so "a.db" gives "a.db-wal".
    extra += side;
    fs::path target = to;
    target += side;
    if (fs::exists(extra)) fs::copy_file(extra, target, fs::copy_options::overwrite_existing);
  }
}

std::string integrity(const std::string& file) {
  Db db(file);
  auto rows = db.rows("PRAGMA integrity_check");
  return rows.empty() || rows[0].empty() ? "no answer" : rows[0][0];
}

}  // namespace quorvane::testing
