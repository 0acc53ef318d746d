#include "hook/private_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvane::hook_client::private_file {

namespace fs = std::filesystem;

namespace {

// The user's own private group: the primary group of the effective user, named as the user and
// listing no other member. None where the user has no such group or it cannot be looked up.
std::optional<gid_t> own_private_group() {
  std::vector<char> buffer(16 * 1024);
  passwd user{};
  passwd* found_user = nullptr;
  int failed;
  while ((failed = ::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &found_user)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (failed != 0 || !found_user || !user.pw_name) return std::nullopt;
  const std::string name = user.pw_name;
  const gid_t primary = user.pw_gid;
  group entry{};
  group* found_group = nullptr;
  while ((failed = ::getgrgid_r(primary, &entry, buffer.data(), buffer.size(), &found_group)) == ERANGE &&
         buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (failed != 0 || !found_group || !entry.gr_name || name != entry.gr_name) return std::nullopt;
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (name != *member) return std::nullopt;
  }
  return primary;
}

// An access list can let a named account write where the mode's group bits show only its mask.
bool has_access_list(int fd) {
  if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool is_private(int fd, const struct stat& info) {
  if (info.st_uid != ::geteuid() || (info.st_mode & S_IWOTH) != 0) return false;
  if ((info.st_mode & S_IWGRP) == 0) return true;
  // Looked up once a run, and only where a group may write.
  static const std::optional<gid_t> private_group = own_private_group();
  return private_group && info.st_gid == *private_group && !has_access_list(fd);
}

Descriptor open_private_folder(int at, const char* name, bool follow) {
  Descriptor folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  struct stat info {};
  if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !is_private(folder.get(), info)) {
    return Descriptor();
  }
  return folder;
}

fs::path state_path(const fs::path& home, std::string_view runtime_dir, std::string_view runtime_name,
                    std::string_view home_name) {
  std::error_code ec;
  if (!runtime_dir.empty() && runtime_dir.front() == '/' && fs::is_directory(fs::path(runtime_dir), ec)) {
    return fs::path(runtime_dir) / runtime_name;
  }
  if (home.empty()) return {};
  return home / ".quorvane" / home_name;
}

std::optional<std::string> read_at(int at, const char* name, std::size_t max_bytes) {
  Descriptor file(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !is_private(file.get(), info) ||
      static_cast<std::size_t>(info.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > max_bytes) return std::nullopt;  // grew while read
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return text;
  }
}

std::optional<std::string> read(const fs::path& path, std::size_t max_bytes) {
  if (path.empty()) return std::nullopt;
  return read_at(AT_FDCWD, path.c_str(), max_bytes);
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
