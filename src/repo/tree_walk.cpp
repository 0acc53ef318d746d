#include "repo/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/utf8_lossy.h"
#include "repo/ignore_rules.h"

namespace quorvane::repo {

namespace {

// The nested-repository search looks at folders down to this many below the root, as
// walk_for_nested_repos does for every walk.
constexpr std::size_t kNestedSearchDepth = 4;

class WalkFd {
 public:
  WalkFd() = default;
  explicit WalkFd(int fd) : fd_(fd) {}
  ~WalkFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WalkFd(WalkFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WalkFd& operator=(WalkFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  WalkFd(const WalkFd&) = delete;
  WalkFd& operator=(const WalkFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Kind : unsigned char { File, Directory, Link, Other };

struct ListedName {
  std::size_t at;
  std::size_t length;
  Kind kind;
  bool utf8;
};

// One folder's names, kept in one buffer; one per depth, reused from folder to folder.
struct FolderListing {
  std::string names;
  std::vector<ListedName> entries;
  bool has_git = false;
  std::string_view name(const ListedName& entry) const { return std::string_view(names).substr(entry.at, entry.length); }
};

Kind kind_of_mode_bits(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

void append_relative_name(std::string& relative, std::string_view name) {
  if (!relative.empty()) relative += '/';
  const std::size_t from = relative.size();
  relative += name;
  std::replace(relative.begin() + static_cast<std::ptrdiff_t>(from), relative.end(), '\\', '/');
}

class TreeWalker {
 public:
  TreeWalker(const RepoRoot& repo, std::size_t max_depth, const TreeWalkVisitor& visitor, IgnoreSet ignore)
      : repo_(repo), max_depth_(max_depth), visitor_(visitor), ignore_(std::move(ignore)),
        levels_(std::max(max_depth, kNestedSearchDepth) + 3), buffer_(32768) {}

  // Walks once; false when a nested repository found late names a path already reported.
  bool run() {
    if (repo_.real_path().empty()) return true;
    WalkFd root(::open(repo_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat own {};
    if (root.get() < 0 || ::fstat(root.get(), &own) != 0 || !repo_.fd_under_root(root.get())) return true;
    chain_.emplace_back(own.st_dev, own.st_ino);
    raw_ = repo_.path().native();
    read_listing(root.get(), levels_[0]);
    // The root's own name is read from its real path, so "." or a trailing "/" still name it.
    const std::string& real = repo_.real_path();
    const std::string_view root_name = std::string_view(real).substr(real.rfind('/') + 1);
    walk(root.get(), 0, true, true, root_name);
    if (found_.empty()) return true;
    IgnoreSet found;
    for (const auto& name : found_) found.insert(name);
    std::size_t from = 0;
    for (std::size_t end : reported_ends_) {
      if (is_ignored(std::string_view(reported_).substr(from, end - from), found)) return false;
      from = end;
    }
    return true;
  }

  const IgnoreSet& ignore() const { return ignore_; }

 private:
  // Reads the whole listing; a folder that cannot be read lists what it gave, if anything.
  void read_listing(int fd, FolderListing& listing) {
    listing.names.clear();
    listing.entries.clear();
    listing.has_git = false;
    while (true) {
      const ssize_t filled = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (filled <= 0) return;
      for (ssize_t offset = 0; offset < filled;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + offset);
        offset += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        Kind kind = Kind::Other;
        switch (entry->d_type) {
          case DT_REG: kind = Kind::File; break;
          case DT_DIR: kind = Kind::Directory; break;
          case DT_LNK: kind = Kind::Link; break;
          case DT_UNKNOWN: {
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            kind = kind_of_mode_bits(info.st_mode);
            break;
          }
          default: break;
        }
        if (name == ".git") listing.has_git = true;
        listing.entries.push_back(ListedName{listing.names.size(), name.size(), kind, core::utf8::is_utf8(name)});
        listing.names += name;
        // Each name ends in a NUL, so that it can be handed to the system as it is.
        listing.names += '\0';
      }
    }
  }

  // What a link at raw_ leads to: a file or folder under the root, or Other; `escapes` when its
  // real path lies outside the root.
  Kind classify_link(bool& escapes) const {
    escapes = false;
    char* resolved = ::realpath(raw_.c_str(), nullptr);
    if (resolved == nullptr) return Kind::Other;
    const bool inside = repo_.contains_real(resolved);
    std::free(resolved);
    if (!inside) {
      escapes = true;
      return Kind::Other;
    }
    struct stat info {};
    if (::stat(raw_.c_str(), &info) != 0) return Kind::Other;
    const Kind kind = kind_of_mode_bits(info.st_mode);
    return kind == Kind::File || kind == Kind::Directory ? kind : Kind::Other;
  }

  // Opens the folder named `name` (its data ends in a NUL) in `parent` (raw_ is its path): a listed folder without
  // following a link in its place, a link to a folder only when what it opens lies under the root.
  WalkFd open_folder(int parent, std::string_view name, bool link, std::pair<dev_t, ino_t>& identity) const {
    WalkFd fd;
    if (link) {
      fd = WalkFd(::open(raw_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() >= 0 && !repo_.fd_under_root(fd.get())) fd = WalkFd();
    } else {
      fd = WalkFd(::openat(parent, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat own {};
    if (fd.get() < 0 || ::fstat(fd.get(), &own) != 0) return WalkFd();
    identity = {own.st_dev, own.st_ino};
    return fd;
  }

  bool on_chain(const std::pair<dev_t, ino_t>& identity) const {
    return std::find(chain_.begin(), chain_.end(), identity) != chain_.end();
  }

  void report(std::string_view relative) {
    reported_ += relative;
    reported_ends_.push_back(reported_.size());
  }

  // `fd` is the folder at `depth`, already listed in levels_[depth]. `main`: its entries are
  // walked for files; `nested`: its sub-folders are searched for nested repositories.
  void walk(int fd, std::size_t depth, bool main, bool nested, std::string_view own_name) {
    const FolderListing& listing = levels_[depth];
    const bool vendor_parent = nested && core::utf8::is_utf8(own_name) &&
                               std::find(VENDOR_PARENT_DIRS.begin(), VENDOR_PARENT_DIRS.end(), own_name) !=
                                   VENDOR_PARENT_DIRS.end();
    for (const ListedName& entry : listing.entries) {
      const bool walked = main && entry.utf8;
      if (!walked && !nested) continue;
      const std::string_view name = listing.name(entry);
      const std::size_t raw_length = raw_.size();
      const std::size_t relative_length = relative_.size();
      if (raw_.empty() || raw_.back() != '/') raw_ += '/';
      raw_ += name;
      if (walked) append_relative_name(relative_, name);
      visit(fd, depth, entry, name, walked, nested, vendor_parent);
      raw_.resize(raw_length);
      relative_.resize(relative_length);
    }
  }

  void visit(int fd, std::size_t depth, const ListedName& entry, std::string_view name, bool walked, bool nested,
             bool vendor_parent) {
    Kind kind = entry.kind;
    bool escapes = false;
    if (kind == Kind::Link) kind = classify_link(escapes);
    if (kind != Kind::Directory) {
      if (!walked || is_ignored(relative_, ignore_) || is_agent_artifact(relative_)) return;
      if (kind == Kind::File) {
        report(relative_);
        if (visitor_.on_file) visitor_.on_file(WalkedFile{fd, name, relative_, raw_, entry.kind == Kind::Link});
      } else if (escapes) {
        report(relative_);
        if (visitor_.on_escape) visitor_.on_escape(relative_);
      }
      return;
    }
    const bool link = entry.kind == Kind::Link;
    const std::size_t child_depth = depth + 1;
    WalkFd child;
    std::pair<dev_t, ino_t> identity{};
    bool listed = false;
    bool search = false;
    // The nested-repository search first: a repository it finds in a vendor folder is ignored by
    // name, this folder included.
    if (nested && !(depth == 0 && name == ".git")) {
      child = open_folder(fd, name, link, identity);
      if (child.get() < 0) return;
      read_listing(child.get(), levels_[child_depth]);
      listed = true;
      if (levels_[child_depth].has_git) {
        if (vendor_parent && entry.utf8 && ignore_.emplace(name).second) found_.emplace_back(name);
      } else {
        search = child_depth <= kNestedSearchDepth && !(entry.utf8 && is_default_ignore_dir(name)) &&
                 !on_chain(identity);
      }
    }
    bool enter = walked && child_depth <= max_depth_ && !is_ignored(relative_, ignore_) &&
                 !is_agent_artifact(relative_);
    if (enter && child.get() < 0) {
      child = open_folder(fd, name, link, identity);
      enter = child.get() >= 0;
    }
    enter = enter && !on_chain(identity);
    if (!enter && !search) return;
    if (!listed) read_listing(child.get(), levels_[child_depth]);
    chain_.push_back(identity);
    walk(child.get(), child_depth, enter, search, name);
    chain_.pop_back();
  }

  const RepoRoot& repo_;
  const std::size_t max_depth_;
  const TreeWalkVisitor& visitor_;
  IgnoreSet ignore_;
  std::vector<std::string> found_;
  std::vector<FolderListing> levels_;
  std::vector<char> buffer_;
  std::vector<std::pair<dev_t, ino_t>> chain_;
  std::string raw_;
  std::string relative_;
  std::string reported_;
  std::vector<std::size_t> reported_ends_;
};

}  // namespace

void walk_tree(const RepoRoot& repo, std::size_t max_depth, const TreeWalkVisitor& visitor) {
  TreeWalker first(repo, max_depth, visitor, build_ignore_set({}));
  if (first.run()) return;
  // Every nested repository is known now: the second walk ignores their names from the start.
  if (visitor.on_restart) visitor.on_restart();
  TreeWalker again(repo, max_depth, visitor, first.ignore());
  (void)again.run();
}

std::optional<RepoRoot::Bytes> read_walked_file(const RepoRoot& repo, const WalkedFile& file, std::size_t max_bytes) {
  if (file.link) return repo.read_prefix(std::string(file.path), max_bytes);
  // Not a link when listed: a link put in its place since is refused, not followed. The folder
  // is open and under the root, so a name in it is too.
  WalkFd fd(::openat(file.dir_fd, file.name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return RepoRoot::read_open_file(fd.get(), static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), max_bytes);
}

}  // namespace quorvane::repo
