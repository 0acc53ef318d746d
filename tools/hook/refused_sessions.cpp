#include "hook/refused_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quorvane::hook_client::refused_sessions {

namespace fs = std::filesystem;

namespace {

// The keys the record holds, oldest first; none when there is no record of ours.
std::vector<std::string> read_keys(const fs::path& record) {
  std::vector<std::string> keys;
  if (record.empty()) return keys;
  int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return keys;
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= kMaxRecordBytes) {
    char buffer[16 * 1024];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxRecordBytes) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(fd);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) keys.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return keys;
}

// A key that can stand on a line of its own.
bool recordable(std::string_view key) {
  return !key.empty() && key.size() <= 1024 && key.find('\n') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

void write_keys(const fs::path& record, const std::vector<std::string>& keys) {
  std::error_code ec;
  // Only the home folder's `.quorvane` is made here (0700, as the application makes it); a
  // runtime folder is the system's.
  if (record.parent_path().filename() == ".quorvane" && fs::create_directory(record.parent_path(), ec)) {
    fs::permissions(record.parent_path(), fs::perms::owner_all, ec);
  }
  std::string text;
  for (const auto& key : keys) text += key + '\n';
  const fs::path temporary = record.string() + "." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), record.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

fs::path record_path(const fs::path& home, std::string_view runtime_dir) {
  std::error_code ec;
  if (!runtime_dir.empty() && runtime_dir.front() == '/' && fs::is_directory(fs::path(runtime_dir), ec)) {
    return fs::path(runtime_dir) / "quorvane-hook-refused";
  }
  if (home.empty()) return {};
  return home / ".quorvane" / "hook-refused";
}

bool is_refused(const fs::path& record, std::string_view session_key) {
  if (!recordable(session_key)) return false;
  const auto keys = read_keys(record);
  return std::find(keys.begin(), keys.end(), session_key) != keys.end();
}

void set_refused(const fs::path& record, std::string_view session_key, bool refused) {
  if (record.empty() || !recordable(session_key)) return;
  auto keys = read_keys(record);
  const auto found = std::find(keys.begin(), keys.end(), session_key);
  if ((found != keys.end()) == refused) return;
  if (refused) {
    keys.emplace_back(session_key);
    if (keys.size() > kMaxKept) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kMaxKept));
  } else {
    keys.erase(found);
  }
  write_keys(record, keys);
}

}  // namespace quorvane::hook_client::refused_sessions
