// Entry point. For now the application opens its three databases in a data directory (the one
// given with --data-dir, else a new temporary one), prints where they are, and exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/health.h"
#include "db/open.h"

namespace fs = std::filesystem;
using namespace quorvane;

int main(int argc, char** argv) {
  fs::path data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      fmt::print(stderr, "usage: quorvane [--data-dir DIR]\n");
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "quorvane-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      fmt::print(stderr, "could not create a temporary data directory\n");
      return 1;
    }
    data_dir = pattern;
  }
  fs::path folder = data_dir / ".quorvane";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    fmt::print(stderr, "could not create {}: {}\n", folder.string(), ec.message());
    return 1;
  }

  struct Database {
    const char* label;
    fs::path path;
    Result<db::Connection> (*open)(const fs::path&);
  };
  const Database databases[] = {
      {"main database", folder / "quorvane.db", db::open},
      {"version database", folder / "quorvane.version.db", db::open_version},
      {"registry database", folder / "registry.db", db::open_registry},
  };
  int status = 0;
  for (const auto& database : databases) {
    auto conn = database.open(database.path);
    if (!conn) {
      fmt::print(stderr, "{} {}: {}\n", database.label, database.path.string(), conn.error().display());
      status = 1;
      continue;
    }
    fmt::print("{}: {}\n", database.label, database.path.string());
  }
  for (const auto& alert : db::health::take_pending_alerts()) {
    nlohmann::ordered_json json = alert;
    fmt::print(stderr, "corruption alert: {}\n", json.dump());
  }
  return status;
}
