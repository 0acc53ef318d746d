#include "support/build_paths.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

namespace fs = std::filesystem;

const fs::path& build_dir() {
  static const fs::path dir = [] {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("the test binary's own path cannot be read: " + error.message());
    return self.parent_path().parent_path();
  }();
  return dir;
}

fs::path quorvane_binary() { return build_dir() / "quorvane"; }
fs::path mcp_server_binary() { return build_dir() / "quorvane-mcp-server"; }
fs::path hook_binary() { return build_dir() / "quorvane-hook"; }

const fs::path& source_root() {
  static const fs::path root = [] {
    const fs::path cache = build_dir() / "CMakeCache.txt";
    std::ifstream in(cache);
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size()));
    }
    throw std::runtime_error("no source folder named in " + cache.string());
  }();
  return root;
}

}  // namespace quorvane::testing
