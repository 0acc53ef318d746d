// A repository on disk as the scanner and the other repository walks see it: listings and reads
// that never leave the repository, and the small path and text helpers every stage uses.
//
// RepoRoot keeps the root as given (items' paths are made relative to it) and its real path.
// list() gives a directory's entries in the operating system's order, each as a regular file, a
// directory or something else; a symbolic link counts as what it points to only when its real
// path lies under the real root (a link leaving the root, a dangling link, a device, pipe or
// socket is "other"). A directory whose real path is outside the root lists as empty, so does
// one that cannot be read. Reads open only regular files whose real path (of the opened file
// itself) lies under the real root, never block on a pipe, and read at most the bytes asked for.
//
// A Descent is the chain of directories a recursive walk is inside of, by device and inode; a
// walk enters a child through it and skips a child already on the chain, so a link back to an
// ancestor ("." or "..") is never walked twice.
//
// Nothing here fails: what cannot be read is empty or absent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::services::project_scanner {

enum class EntryKind { File, Directory, Other };

struct DirEntry {
  std::string name;  // the raw name (valid UTF-8 unless asked for every name)
  std::filesystem::path path;
  EntryKind kind = EntryKind::Other;

  bool is_file() const { return kind == EntryKind::File; }
  bool is_dir() const { return kind == EntryKind::Directory; }
};

class RepoRoot {
 public:
  explicit RepoRoot(std::filesystem::path root);

  const std::filesystem::path& path() const { return root_; }
  // Empty when the root does not resolve.
  const std::string& real_path() const { return real_root_; }

  // Entries of `dir` in listing order; names that are not valid UTF-8 are left out unless
  // `every_name` is set.
  std::vector<DirEntry> list(const std::filesystem::path& dir, bool every_name = false) const;

  // What `path` is, links followed within the root; none when it does not exist.
  std::optional<EntryKind> kind_of(const std::filesystem::path& path) const;
  bool is_file(const std::filesystem::path& path) const { return kind_of(path) == EntryKind::File; }
  bool is_dir(const std::filesystem::path& path) const { return kind_of(path) == EntryKind::Directory; }
  bool exists(const std::filesystem::path& path) const { return kind_of(path).has_value(); }

  // At most `max_bytes` of a regular file under the root; none when it cannot be read.
  // `complete` tells whether that was the whole file.
  struct Bytes {
    std::string data;
    bool complete = true;
  };
  std::optional<Bytes> read_prefix(const std::filesystem::path& file, std::size_t max_bytes) const;

  // The file's first `limit` characters (Unicode scalar values) as UTF-8 text; empty when it
  // cannot be read or its text is not valid UTF-8. Reads at most four bytes per character.
  std::string read_preview(const std::filesystem::path& file, std::size_t limit) const;

  // Whether a real path lies under (or is) the real root.
  bool contains_real(std::string_view real) const;

 private:
  EntryKind classify_link(const std::filesystem::path& path) const;
  bool fd_under_root(int fd) const;

  std::filesystem::path root_;
  std::string real_root_;
};

class Descent {
 public:
  // The root itself is on the chain from the start.
  explicit Descent(const RepoRoot& repo);

  // Holds a directory on the chain while alive; false when the directory was already on it or
  // cannot be examined.
  class Step {
   public:
    Step() = default;
    explicit Step(Descent* owner) : owner_(owner) {}
    Step(Step&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    ~Step();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    Descent* owner_ = nullptr;
  };

  [[nodiscard]] Step enter(const std::filesystem::path& dir);

 private:
  std::vector<std::pair<dev_t, ino_t>> chain_;
};

// `path` with the leading `root` removed component by component (the whole path when it does
// not lie under the root), as UTF-8 text with invalid bytes replaced and every "\" as "/".
std::string to_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// Every path under `base` spelling the segments (each compared with the listing without regard
// to ASCII case), kept at the last segment when it is a directory (`want_dir`) or a regular
// file; in listing order.
std::vector<std::filesystem::path> resolve_nested_const(const RepoRoot& repo, const std::filesystem::path& base,
                                                        const std::vector<std::string_view>& segments,
                                                        bool want_dir);

// Text helpers shared by the stages.
std::string lossy_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);
// The first `limit` characters of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);
std::size_t utf8_length(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);
bool iends_with_ascii(std::string_view text, std::string_view suffix);
// The text after the last "." of a file name, as the path library gives it (none for names
// without one or whose only dot leads them).
std::optional<std::string_view> extension_of(std::string_view name);
// The file name without that extension.
std::string_view stem_of(std::string_view name);

}  // namespace quorvane::services::project_scanner
