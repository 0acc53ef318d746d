// Files the hook command trusts only as the user's own: its small state files (the skip stamp,
// the refused sessions), private to the user, in the user's runtime folder ($XDG_RUNTIME_DIR,
// when it is an absolute path to a folder), else in `~/.quorvane`; and the envelopes it prints
// (hook/hook_client.h).
//
// Private means: the entry belongs to the user this program runs as (its effective uid) and no
// one else can write it. Another account's write bit never passes, a shared sticky folder such as
// /tmp included. A group's write bit passes only for the user's own private group (the user's
// primary group, named as the user, listing no other member, and no access list on the entry
// naming anyone else): with a umask of 002, which systems that give each user such a group set,
// every folder and file the user makes carries that bit. Files are read only when they are
// regular files of the user's own, never through a link; written 0600 beside and renamed over,
// so a reader never sees half a file. Failures are silent.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::hook_client::private_file {

// An open descriptor, closed when the object goes; -1 when none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether the entry open as `fd`, whose status is `info`, is private (above).
bool is_private(int fd, const struct stat& info);

// The folder `name` under the folder `at` (AT_FDCWD: `name` is a path), opened for reading when
// it is a private folder; a link at the end of `name` is followed only with `follow`. Invalid
// when it is missing, no folder or not private.
Descriptor open_private_folder(int at, const char* name, bool follow);

// `<runtime_dir>/<runtime_name>`, else `<home>/.quorvane/<home_name>`; empty when neither folder
// is known.
std::filesystem::path state_path(const std::filesystem::path& home, std::string_view runtime_dir,
                                 std::string_view runtime_name, std::string_view home_name);

// The bytes of the file `name` under the folder `at` (AT_FDCWD: `name` is a path); none when it
// is missing, a link, not a private regular file, or larger than `max_bytes`. A pipe or a device
// is never waited on.
std::optional<std::string> read_at(int at, const char* name, std::size_t max_bytes);

// read_at() for a path.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file with `text`, making the home's `.quorvane` (0700) when that is its folder.
void write(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvane::hook_client::private_file
