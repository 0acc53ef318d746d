#include "hook/skip_window.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "hook/private_file.h"

namespace quorvane::hook_client::skip_window {

namespace fs = std::filesystem;

namespace {

int64_t millis(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

fs::path stamp_path(const fs::path& home, std::string_view runtime_dir) {
  return private_file::state_path(home, runtime_dir, "quorvane-hook-skip", "hook-skip");
}

bool skipping(const fs::path& stamp, Clock::time_point now) {
  auto text = private_file::read(stamp, 32);
  if (!text || text->empty()) return false;
  int64_t written = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, written);
  if (error != std::errc() || at != end) return false;
  const int64_t age = millis(now) - written;
  return age >= 0 && age < std::chrono::duration_cast<std::chrono::milliseconds>(kSkipWindow).count();
}

void start_skipping(const fs::path& stamp, Clock::time_point now) {
  private_file::write(stamp, std::to_string(millis(now)));
}

}  // namespace quorvane::hook_client::skip_window
