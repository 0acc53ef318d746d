#include "hook/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::hook_client::private_file {

namespace fs = std::filesystem;

fs::path state_path(const fs::path& home, std::string_view runtime_dir, std::string_view runtime_name,
                    std::string_view home_name) {
  std::error_code ec;
  if (!runtime_dir.empty() && runtime_dir.front() == '/' && fs::is_directory(fs::path(runtime_dir), ec)) {
    return fs::path(runtime_dir) / runtime_name;
  }
  if (home.empty()) return {};
  return home / ".quorvane" / home_name;
}

std::optional<std::string> read(const fs::path& path, std::size_t max_bytes) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= max_bytes) {
    text.emplace();
    char buffer[16 * 1024];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
        if (text->size() > max_bytes) {
          text.reset();  // grew while read
          break;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) text.reset();
      break;
    }
  }
  ::close(fd);
  return text;
}

void write(const fs::path& path, std::string_view text) {
  if (path.empty()) return;
  std::error_code ec;
  // Only the home folder's `.quorvane` is made here (0700, as the application makes it); a
  // runtime folder is the system's.
  if (path.parent_path().filename() == ".quorvane" && fs::create_directory(path.parent_path(), ec)) {
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  }
  const fs::path temporary = path.string() + "." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace quorvane::hook_client::private_file
