// Entry point. For now the application opens its databases in a data directory (the one
// given with --data-dir, else a new temporary one), prints where they are, and exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace fs = std::filesystem;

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
  fmt::print("data directory: {}\n", data_dir.string());
  return 0;
}
