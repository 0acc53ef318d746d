#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quorvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Something the test started may still be closing its files in here when the test ends (a
// detached worker holding the last reference to an application state, whose databases delete
// their journals as they close). A removal that meets an entry changing under it stops there, so
// it is tried again until nothing is left, for a few seconds at most.
TempDir::~TempDir() {
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!std::filesystem::exists(path_, ec) && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvane::testing
