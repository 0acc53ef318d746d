// A repository on disk as every repository walk sees it (the scanner, topology, edge signals,
// drift, baselines, the file watcher, snapshots): listings and reads that never leave the real
// root, and the small path and text helpers every walk uses.
//
// A Descent is the chain of directories a recursive walk is inside of, by device and inode; a walk
// enters a child through it and skips a child already on the chain, so a link back to an ancestor
// ("." or "..") is never walked twice.
//
// Nothing here fails: what cannot be read is empty or absent.
// RepoRoot lists and reads without leaving the real root: regular files only, never blocking on
// a pipe, at most the bytes asked for; one RepoRoot serves one walk on one thread at a time. A
// project folder whose identity was remembered when it was checked (core::folder_identity) is
// walked only while the path still leads, with no link on the way, to that very folder: a folder
// swapped for a link (to another project, to ~/.quorvane, to /etc) or replaced reads as a root
// that does not resolve, and changed() says why.
// How it does this, and why: NOTES.md beside this file ("Repository root").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::repo {

enum class EntryKind { File, Directory, Other };

struct DirEntry {
  std::string name;      // the raw name (valid UTF-8 unless asked for every name)
  std::string path;      // the folder's path, "/" and the name
  std::string relative;  // to_relative(root, path)
  EntryKind kind = EntryKind::Other;
  bool utf8_name = true;
  // A symbolic link, whatever `kind` it was classified as.
  bool link = false;
  // The entry's inode as listed and the device of the folder listing it; 0 when unknown.
  ino_t inode = 0;
  dev_t device = 0;

  bool is_file() const { return kind == EntryKind::File; }
  bool is_dir() const { return kind == EntryKind::Directory; }
};

// One directory's entries, shared with the listing cache.
class Listing {
 public:
  Listing() = default;
  explicit Listing(std::shared_ptr<const std::vector<DirEntry>> entries, bool readable = true)
      : entries_(std::move(entries)), readable_(readable) {}

  std::vector<DirEntry>::const_iterator begin() const { return view().begin(); }
  std::vector<DirEntry>::const_iterator end() const { return view().end(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  operator std::span<const DirEntry>() const { return view(); }
  // False when the directory could not be read (or lies outside the root): an empty listing
  // that says nothing about what the directory holds.
  bool readable() const { return readable_; }

 private:
  const std::vector<DirEntry>& view() const;
  std::shared_ptr<const std::vector<DirEntry>> entries_;
  bool readable_ = true;
};

class RepoRoot {
 public:
  // The most entries kept in the listing cache; beyond it, directories are read afresh.
  static constexpr std::size_t kMaxCachedEntries = 250000;

  explicit RepoRoot(std::filesystem::path root, std::size_t max_cached_entries = kMaxCachedEntries);
  RepoRoot(const RepoRoot&) = delete;
  RepoRoot& operator=(const RepoRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // Empty when the root does not resolve.
  const std::string& real_path() const { return real_root_; }
  // Why the root is not walked although it resolves: the project folder is no longer the one
  // checked (folder_identity::verify's reason); none otherwise.
  const std::optional<std::string>& changed() const { return changed_; }

  // Entries of `dir` in listing order; names that are not valid UTF-8 are left out unless
  // `every_name` is set.
  // Paths are taken as text (the form the listings give them) or as filesystem paths.
  Listing read_dir_entries(const std::string& dir, bool every_name = false) const;
  Listing read_dir_entries(const std::filesystem::path& dir, bool every_name = false) const {
    return read_dir_entries(dir.native(), every_name);
  }

  // What `path` is, links followed within the root; none when it does not exist.
  std::optional<EntryKind> kind_of(const std::string& path) const;
  std::optional<EntryKind> kind_of(const std::filesystem::path& path) const { return kind_of(path.native()); }
  bool is_file(const std::string& path) const { return kind_of(path) == EntryKind::File; }
  bool is_file(const std::filesystem::path& path) const { return is_file(path.native()); }
  bool is_dir(const std::string& path) const { return kind_of(path) == EntryKind::Directory; }
  bool is_dir(const std::filesystem::path& path) const { return is_dir(path.native()); }
  bool exists(const std::string& path) const { return kind_of(path).has_value(); }
  bool exists(const std::filesystem::path& path) const { return exists(path.native()); }
  // The device and inode of a directory; none when it is not one. Given the entry a listing
  // showed, the folder opened is taken as under the root without a look at its real path when
  // it is the very folder listed (same device and inode, not a link).
  std::optional<std::pair<dev_t, ino_t>> dir_identity(const std::string& dir) const;
  std::optional<std::pair<dev_t, ino_t>> dir_identity(const DirEntry& dir) const;

  // At most `max_bytes` of a regular file under the root; none when it cannot be read.
  // `complete` tells whether that was the whole file.
  struct Bytes {
    std::string data;
    bool complete = true;
  };
  std::optional<Bytes> read_prefix(const std::string& file, std::size_t max_bytes) const;
  std::optional<Bytes> read_prefix(const std::filesystem::path& file, std::size_t max_bytes) const {
    return read_prefix(file.native(), max_bytes);
  }

  // A listed regular file read whole when it holds at most `max_bytes`; none when it cannot be
  // read. A file over the bound is not read: `complete` is false and `data` empty. The file
  // opened must be the one listed (same device and inode, not a link), else it is read only when
  // its real path lies under the root, as read_prefix does.
  std::optional<Bytes> read_entry(const DirEntry& entry, std::size_t max_bytes) const;
  // The contents of the regular file open as `fd`, whose size fstat gave as `size`: a file
  // over `max_bytes`, or one that grew past it while read, comes back empty and incomplete.
  // None when a read fails.
  static std::optional<Bytes> read_open_file(int fd, std::size_t size, std::size_t max_bytes);

  // The file's first `limit` characters (Unicode scalar values) as UTF-8 text; empty when it
  // cannot be read, its text is not valid UTF-8 or they hold a NUL byte (binary content).
  // Reads at most four bytes per character.
  std::string read_preview(const std::string& file, std::size_t limit) const;
  std::string read_preview(const std::filesystem::path& file, std::size_t limit) const {
    return read_preview(file.native(), limit);
  }

  // Whether a real path lies under (or is) the real root.
  bool contains_real(std::string_view real) const;
  // Whether the file or folder open as `fd` lies under the real root, by the path the kernel
  // opened, whatever links or renames led there.
  bool fd_under_root(int fd) const;

 private:
  struct CachedDir {
    std::shared_ptr<const std::vector<DirEntry>> every;
    std::shared_ptr<const std::vector<DirEntry>> utf8;
    // The directory's device and inode; none when it could not be read.
    std::optional<std::pair<dev_t, ino_t>> identity;
  };
  // `listed`, when given, is the entry of `dir` in its parent's listing.
  CachedDir read_dir(const std::string& dir, const DirEntry* listed) const;
  Listing read_dir_entries_as(const std::string& dir, bool every_name, const DirEntry* listed) const;
  std::optional<std::pair<dev_t, ino_t>> dir_identity_as(const std::string& dir, const DirEntry* listed) const;
  // The cached entry of a path: none when its folder is not cached (and there is no room),
  // null when the folder holds no such name.
  std::optional<const DirEntry*> find_entry(const std::string& path) const;
  void classify_link(DirEntry& entry) const;

  std::filesystem::path root_;
  std::string real_root_;
  std::optional<std::string> changed_;
  std::size_t max_cached_entries_;
  mutable std::size_t cached_entries_ = 0;
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::unordered_map<std::string, CachedDir, PathHash, std::equal_to<>> cache_;
};

class Descent {
 public:
  // The root itself is on the chain from the start.
  explicit Descent(const RepoRoot& repo);
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;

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

  [[nodiscard]] Step enter(const std::string& dir);
  [[nodiscard]] Step enter(const std::filesystem::path& dir) { return enter(dir.native()); }
  // A listed directory, by the identity its listing recorded.
  [[nodiscard]] Step enter(const DirEntry& dir);

 private:
  Step enter_identity(std::optional<std::pair<dev_t, ino_t>> id);

  const RepoRoot& repo_;
  std::vector<std::pair<dev_t, ino_t>> chain_;
};

// `path` with the leading `root` removed component by component (the whole path when it does
// not lie under the root), as UTF-8 text with invalid bytes replaced and every "\" as "/".
std::string to_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// Every path under `base` spelling the segments (each compared with the listing without regard
// to ASCII case), kept at the last segment when it is a directory (`want_dir`) or a regular
// file; in listing order.
std::vector<std::filesystem::path> resolve_nested_const(const RepoRoot& repo, const std::filesystem::path& base,
                                                        const std::vector<std::string_view>& segments, bool want_dir);

// A fixed list of file names, looked up without regard to ASCII case by length first, so a name
// is compared with the few list names of its own length only.
class NameTable {
 public:
  explicit NameTable(std::span<const std::string_view> names);
  // The position in the list of the first name equal to `name`, if any.
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  static constexpr std::size_t kLengths = 48;
  std::vector<std::pair<std::string_view, std::size_t>> by_length_[kLengths];
  std::vector<std::pair<std::string_view, std::size_t>> longer_;
};

// Text helpers shared by the stages.
std::string lossy_utf8(std::string_view bytes);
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

}  // namespace quorvane::repo
