#include "support/fresh_database.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "db/schema.h"
#include "db/sqlite.h"

namespace quorvane::testing {

namespace {

namespace fs = std::filesystem;

// The process's template: made on first use, removed when the process ends. A child forked by
// a test that ends through exit() runs this destructor too; only the process that made the
// template removes it.
class Template {
 public:
  Template() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-template-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for the database template");
    dir_ = pattern;
    file_ = dir_ / "quorvane.db";
    // On a thread of its own: the fault layers count only the writes of the thread that armed
    // them, and a test's first fixture may be made while one is armed.
    std::string failure;
    std::thread([&] {
      auto conn = db::Connection::open_read_write(file_.string());
      if (!conn) {
        failure = conn.error().display();
        return;
      }
      if (auto made = db::schema::initialize_db(*conn); !made) failure = made.error().display();
    }).join();
    // The connection has closed: the write-ahead log is folded into the file and gone.
    if (failure.empty() && fs::exists(file_.string() + "-wal")) failure = "the template kept its write-ahead log";
    if (!failure.empty()) {
      remove();
      throw std::runtime_error("cannot create the database template: " + failure);
    }
  }
  ~Template() {
    if (::getpid() == owner_) remove();
  }
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const fs::path& file() const { return file_; }

 private:
  void remove() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  pid_t owner_ = ::getpid();
  fs::path dir_;
  fs::path file_;
};

}  // namespace

void place_fresh_main_database(const fs::path& path) {
  static const Template made;
  if (fs::exists(path)) throw std::runtime_error("a database is already at " + path.string());
  // copy_file keeps the template's permissions, which SQLite gave it as it gives a new file.
  fs::copy_file(made.file(), path);
}

}  // namespace quorvane::testing
