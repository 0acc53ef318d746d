/*
 * Builds, reads and damages SQLite files for database tests. The database functions each take a
 * path and open a connection of their own, which closes on return, so callers hold no handle while
 * the file changes. Damage works on two levels: SQL finds the table's root page and empties the
 * write-ahead log, then a plain file stream overwrites bytes in that page. Setup failures come
 * back as gtest results carrying the database error, whereas note_bodies returns only what it
 * could read.
 */
#include "db/corrupt_helpers.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "db/sqlite.h"

namespace quorvane::testing {

namespace fs = std::filesystem;
using db::Connection;

namespace {

::testing::AssertionResult failed(std::string_view what, const QuorvaneError& error) {
  return ::testing::AssertionFailure() << what << ": " << error;
}

}  // namespace

::testing::AssertionResult make_notes_database(const fs::path& path, int64_t user_version) {
  auto conn = Connection::open_read_write(path.string());
  if (!conn) return failed("open", conn.error());
  // CREATE TABLE has no IF NOT EXISTS, so a file that already has a notes table makes this fail; a
  // database holding other tables is simply extended.
  auto status = conn->exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
      "INSERT INTO notes (body) VALUES ('alpha'), ('beta'), ('gamma');");
  if (!status) return failed("create notes", status.error());
  return set_user_version(path, user_version);
}

::testing::AssertionResult set_user_version(const fs::path& path, int64_t user_version) {
  auto conn = Connection::open_read_write(path.string());
  if (!conn) return failed("open", conn.error());
  if (auto status = conn->exec(fmt::format("PRAGMA user_version = {};", user_version)); !status) {
    return failed("set user_version", status.error());
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> note_bodies(const fs::path& path) {
  std::vector<std::string> bodies;
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READONLY);
  if (!conn) return bodies;
  auto stmt = conn->prepare("SELECT body FROM notes ORDER BY id");
  if (!stmt) return bodies;
  while (true) {
    auto row = stmt->step();
    // An error and the end of the rows both stop the loop, so a failure midway yields a shortened
    // list.
    if (!row || !*row) break;
    if (auto body = stmt->text(0)) bodies.push_back(*body);
  }
  return bodies;
}

::testing::AssertionResult damage_table(const fs::path& path, std::string_view table) {
  int64_t root_page = 0;
  int64_t page_size = 0;
  {
    // The block closes this connection before the raw edit below; only the two numbers outlive it.
    auto conn = Connection::open_read_write(path.string());
    if (!conn) return failed("open", conn.error());
    auto root = conn->query_int64("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                  std::string(table));
    if (!root) return failed("rootpage", root.error());
    auto size = conn->query_int64("PRAGMA page_size");
    if (!size) return failed("page_size", size.error());
    // Move everything from the write-ahead log into the file before editing the file.
    if (auto status = conn->exec("PRAGMA wal_checkpoint(TRUNCATE);"); !status) {
      return failed("checkpoint", status.error());
    }
    root_page = *root;
    page_size = *size;
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return ::testing::AssertionFailure() << "cannot open " << path;
  // SQLite numbers pages from 1, so root page 3 with 4096-byte pages starts at offset 8192.
  const std::streamoff page = (root_page - 1) * page_size;
  unsigned char header[8] = {};
  file.seekg(page);
  file.read(reinterpret_cast<char*>(header), sizeof header);
  // A table grown past one page has an interior root with another type byte and is refused here,
  // so the table must stay small.
  if (!file || header[0] != 0x0D) return ::testing::AssertionFailure() << "root page is not a table leaf";
  // The cell count is big-endian: bytes 00 03 mean three cells.
  const int cells = (header[3] << 8) | header[4];
  if (cells == 0) return ::testing::AssertionFailure() << "table has no rows to damage";
  // Leaf header is 8 bytes, then one 2-byte pointer per cell; 0xFFF0 lies beyond any page.
  file.seekp(page + 8);
  for (int i = 0; i < cells; ++i) file.write("\xFF\xF0", 2);
  if (!file.flush()) return ::testing::AssertionFailure() << "write failed";
  return ::testing::AssertionSuccess();
}

std::vector<std::string> backup_names(const fs::path& dir) {
  std::vector<std::string> names;
  // Iteration order is unspecified, hence the sort below; a missing directory throws.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Reading a copy leaves its -wal and -shm files behind; only the copies themselves count.
    if (entry.is_regular_file() && name.find(".backup-v") != std::string::npos && name.ends_with(".db")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvane::testing
