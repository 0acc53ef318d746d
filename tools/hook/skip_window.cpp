#include "hook/skip_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

namespace quorvane::hook_client::skip_window {

namespace fs = std::filesystem;

namespace {

int64_t millis(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

fs::path stamp_path(const fs::path& home, std::string_view runtime_dir) {
  std::error_code ec;
  if (!runtime_dir.empty() && runtime_dir.front() == '/' && fs::is_directory(fs::path(runtime_dir), ec)) {
    return fs::path(runtime_dir) / "quorvane-hook-skip";
  }
  if (home.empty()) return {};
  return home / ".quorvane" / "hook-skip";
}

bool skipping(const fs::path& stamp, Clock::time_point now) {
  if (stamp.empty()) return false;
  int fd = ::open(stamp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  char buffer[32];
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    got = ::read(fd, buffer, sizeof(buffer));
  }
  ::close(fd);
  if (got <= 0) return false;
  int64_t written = 0;
  auto [end, error] = std::from_chars(buffer, buffer + got, written);
  if (error != std::errc() || end != buffer + got) return false;
  const int64_t age = millis(now) - written;
  return age >= 0 && age < std::chrono::duration_cast<std::chrono::milliseconds>(kSkipWindow).count();
}

void start_skipping(const fs::path& stamp, Clock::time_point now) {
  if (stamp.empty()) return;
  std::error_code ec;
  // Only the home folder's `.quorvane` is made here (0700, as the application makes it); a
  // runtime folder is the system's.
  if (stamp.parent_path().filename() == ".quorvane" && fs::create_directory(stamp.parent_path(), ec)) {
    fs::permissions(stamp.parent_path(), fs::perms::owner_all, ec);
  }
  // Written beside and renamed over, so a reader never sees half a stamp.
  const fs::path temporary = stamp.string() + "." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(millis(now));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), stamp.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace quorvane::hook_client::skip_window
