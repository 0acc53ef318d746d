/*
 * Lists folders and reads files below one root, and keeps walks from running in circles. RepoRoot
 * opens a path first and then judges the open descriptor, by its real path or by the inode and
 * device a listing recorded, so a name changed in between cannot mislead it. Listings are cached
 * by folder path together with the folder's identity, and Descent compares those identities with
 * the chain of folders now being walked. The free functions at the end turn paths into relative
 * text and compare names and UTF-8 for these walks and their callers.
 */
#include "repo/repo_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#include "core/ascii.h"
#include "core/folder_identity.h"
#include "core/utf8_lossy.h"

namespace quorvane::repo {

namespace fs = std::filesystem;

namespace {

// A file descriptor closed when it goes.
class ScanFd {
 public:
  explicit ScanFd(int fd) : fd_(fd) {}
  ~ScanFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScanFd(const ScanFd&) = delete;
  ScanFd& operator=(const ScanFd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::optional<std::string> real_path_of(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, hence the free below. A path that
  // does not exist or cannot be resolved gives null.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

// Length of the valid UTF-8 sequence at `pos`, 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view text, std::size_t pos) {
  utf8proc_int32_t code_point = 0;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                 static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Whether the bytes from `pos` on are only the beginning of one multi-byte character.
bool is_cut_sequence(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t needed = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // When all the needed bytes are there, the decoder refused them for another reason, so nothing
  // was cut. E2 82 at the end is a cut (three needed, two left); E2 41 is not, because 41 cannot
  // continue a character.
  if (needed == 0 || text.size() - pos >= needed) return false;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

// ---- RepoRoot ----------------------------------------------------------------------------------

const std::vector<DirEntry>& Listing::view() const {
  // One shared empty list, so that a reference can be returned even when the listing holds no
  // entries.
  static const std::vector<DirEntry> kNone;
  return entries_ ? *entries_ : kNone;
}

RepoRoot::RepoRoot(fs::path root, std::size_t max_cached_entries)
    : root_(std::move(root)), max_cached_entries_(max_cached_entries) {
  // A checked project folder is walked as the writes use it: only while it is still that folder.
  if (auto expected = core::folder_identity::expected_for(root_)) {
    changed_ = core::folder_identity::verify(root_, *expected);
    // Leaves real_root_ empty, and with it empty contains_real, read_dir, read_prefix and
    // read_entry all give nothing.
    if (changed_) return;
  }
  if (auto real = real_path_of(root_)) real_root_ = std::move(*real);
}

bool RepoRoot::contains_real(std::string_view real) const {
  if (real_root_.empty()) return false;
  // This root already ends in the separator, so the test for a "/" after the root's text would
  // look one character too far.
  if (real_root_ == "/") return real.starts_with('/');
  if (!real.starts_with(real_root_)) return false;
  // The next character decides: for the root /a/repo, /a/repo/x lies inside, while /a/repo-old
  // only shares the text.
  return real.size() == real_root_.size() || real[real_root_.size()] == '/';
}

bool RepoRoot::fd_under_root(int fd) const {
  // The path the kernel opened, whatever links or renames led there.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t length = ::readlink(proc.c_str(), target, sizeof target);
  // readlink cuts a long target silently and adds no terminator, so a result that fills the buffer
  // may be incomplete and is refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  return contains_real(std::string_view(target, static_cast<std::size_t>(length)));
}

void RepoRoot::classify_link(DirEntry& entry) const {
  struct stat info {};
  // stat follows the link, so a dangling one fails here. Each early return leaves entry.kind as it
  // came in, and the kind is set only once the target is known to be a file or folder under the
  // root.
  if (::stat(entry.path.c_str(), &info) != 0) return;
  EntryKind kind = kind_of_mode(info.st_mode);
  if (kind == EntryKind::Other) return;
  auto real = real_path_of(entry.path);
  if (!real || !contains_real(*real)) return;
  entry.kind = kind;
}

RepoRoot::CachedDir RepoRoot::read_dir(const std::string& dir, const DirEntry* listed) const {
  auto every = std::make_shared<std::vector<DirEntry>>();
  // Both lists are the same object until a name that is not UTF-8 turns up. The missing identity
  // marks a folder that could not be opened or lies outside the root; the caller can cache that
  // answer as well, so the folder is not tried again.
  CachedDir listing{every, every, std::nullopt};
  if (real_root_.empty()) return listing;
  struct stat own {};
  ScanFd fd(-1);
  if (listed && !listed->link && listed->inode != 0) {
    // A folder listed (not as a link) in a folder under the root: the very folder listed needs no
    // look at its real path. A link put in its place since is not followed here; it, or another
    // folder renamed into its place, is examined below as any other path is.
    ScanFd child(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (child.get() >= 0 && ::fstat(child.get(), &own) == 0 && own.st_ino == listed->inode &&
        own.st_dev == listed->device) {
      fd.reset(child.release());
    }
  }
  if (fd.get() < 0) {
    // This open follows links, so the descriptor's real path has to be tested. fstat runs again
    // because the attempt above may have left another folder's values in own.
    fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &own) != 0 || !fd_under_root(fd.get())) return listing;
  }
  listing.identity = std::pair(own.st_dev, own.st_ino);
  // Children's relative paths extend the folder's own.
  std::string prefix = to_relative(root_, fs::path(dir));
  if (!prefix.empty()) prefix += '/';
  const bool slash_ends_dir = !dir.empty() && dir.back() == '/';
  bool all_utf8 = true;
  // The kernel packs records of varying length into the buffer and they are read in place as
  // dirent64, which holds 64-bit fields, hence the alignment.
  alignas(8) char buffer[32768];
  while (true) {
    const ssize_t filled = ::getdents64(fd.get(), buffer, sizeof buffer);
    // Zero is the end of the folder and a negative result an error; either way the entries read so
    // far are kept.
    if (filled <= 0) break;
    for (ssize_t offset = 0; offset < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      // Moved on before any continue below, which would otherwise meet the same record for ever.
      offset += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      DirEntry item;
      item.name = std::string(name);
      item.path.reserve(dir.size() + 1 + name.size());
      item.path = dir;
      if (!slash_ends_dir) item.path += '/';
      item.path += name;
      item.relative.reserve(prefix.size() + name.size());
      item.relative = prefix;
      item.utf8_name = core::utf8::is_utf8(name);
      item.relative += item.utf8_name ? std::string(name) : lossy_utf8(name);
      // Only the new name is converted, since to_relative has already done so for the prefix. A
      // file named "a\b" thus reads "a/b" in relative, while path keeps its real bytes.
      std::replace(item.relative.begin() + static_cast<std::ptrdiff_t>(prefix.size()), item.relative.end(), '\\', '/');
      all_utf8 = all_utf8 && item.utf8_name;
      item.inode = static_cast<ino_t>(entry->d_ino);
      // The device is the containing folder's. A folder with another file system mounted on it
      // therefore fails the later comparison and gets the full real-path test.
      item.device = own.st_dev;
      unsigned char type = entry->d_type;
      // Some file systems do not give the type in the record. The question is put relative to the
      // open folder and without following a link, and an entry that has vanished meanwhile is
      // dropped.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(info.st_mode)   ? DT_LNK
               : S_ISREG(info.st_mode) ? DT_REG
               : S_ISDIR(info.st_mode) ? DT_DIR
                                       : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        item.kind = EntryKind::File;
      } else if (type == DT_DIR) {
        item.kind = EntryKind::Directory;
      } else if (type == DT_LNK) {
        item.link = true;
        classify_link(item);
      }
      every->push_back(std::move(item));
    }
  }
  // The second list is built only when it would differ, and it keeps the order of the first.
  if (!all_utf8) {
    auto utf8 = std::make_shared<std::vector<DirEntry>>();
    for (const auto& entry : *every) {
      if (entry.utf8_name) utf8->push_back(entry);
    }
    listing.utf8 = std::move(utf8);
  }
  return listing;
}

Listing RepoRoot::read_dir_entries(const std::string& dir, bool every_name) const {
  return read_dir_entries_as(dir, every_name, nullptr);
}

Listing RepoRoot::read_dir_entries_as(const std::string& dir, bool every_name, const DirEntry* listed) const {
  auto cached = cache_.find(dir);
  if (cached == cache_.end()) {
    CachedDir listing = read_dir(dir, listed);
    // A listing that would push the total past the limit is handed out without being kept. With a
    // limit of 100 and 90 entries held, a folder of 11 is not cached, but a later one of 10 still
    // is.
    if (cached_entries_ + listing.every->size() > max_cached_entries_) {
      return Listing(every_name ? listing.every : listing.utf8, listing.identity.has_value());
    }
    cached_entries_ += listing.every->size();
    cached = cache_.emplace(dir, std::move(listing)).first;
  }
  return Listing(every_name ? cached->second.every : cached->second.utf8, cached->second.identity.has_value());
}

// Has three answers: none when the cache cannot tell, a null pointer when the parent was listed
// without that name, and otherwise the entry inside the cached listing. A parent that could not be
// listed is cached empty, so its children come out as a null pointer too.
std::optional<const DirEntry*> RepoRoot::find_entry(const std::string& path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string_view name = std::string_view(path).substr(slash + 1);
  // A trailing "/" gives an empty name, and listings leave out "." and "..", so a search for these
  // would wrongly report them absent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string_view parent = std::string_view(path).substr(0, slash);
  auto cached = cache_.find(parent);
  if (cached == cache_.end()) {
    // With the cache full the parent's listing could hardly be kept, so the caller's own lstat is
    // cheaper than reading the folder.
    if (cached_entries_ >= max_cached_entries_) return std::nullopt;
    read_dir_entries(std::string(parent), true);
    cached = cache_.find(parent);
    if (cached == cache_.end()) return std::nullopt;
  }
  for (const auto& entry : *cached->second.every) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::optional<EntryKind> RepoRoot::kind_of(const std::string& path) const {
  if (auto known = find_entry(path)) {
    // Known to be absent from the listing, so the disk is not asked; the answer is as old as that
    // listing.
    if (!*known) return std::nullopt;
    return (*known)->kind;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISLNK(info.st_mode)) return kind_of_mode(info.st_mode);
  // A link outside the cache is judged by the same rules as one met while listing, through an
  // entry that carries only its path.
  DirEntry entry;
  entry.path = path;
  classify_link(entry);
  return entry.kind;
}

std::optional<std::pair<dev_t, ino_t>> RepoRoot::dir_identity(const std::string& dir) const {
  return dir_identity_as(dir, nullptr);
}

std::optional<std::pair<dev_t, ino_t>> RepoRoot::dir_identity(const DirEntry& dir) const {
  return dir_identity_as(dir.path, &dir);
}

std::optional<std::pair<dev_t, ino_t>> RepoRoot::dir_identity_as(const std::string& dir, const DirEntry* listed) const {
  // A directory's identity is recorded when it is listed: list it (it is about to be walked).
  auto cached = cache_.find(dir);
  if (cached == cache_.end() && cached_entries_ < max_cached_entries_) {
    read_dir_entries_as(dir, true, listed);
    cached = cache_.find(dir);
  }
  // May be empty even for a cached folder, namely when its listing was refused.
  if (cached != cache_.end()) return cached->second.identity;
  // Reached when the listing was not kept. kind_of comes first because the stat below follows
  // links, and a link leading out of the root must not yield an identity.
  if (kind_of(dir) != EntryKind::Directory) return std::nullopt;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  return std::pair(info.st_dev, info.st_ino);
}

std::optional<RepoRoot::Bytes> RepoRoot::read_prefix(const std::string& file, std::size_t max_bytes) const {
  if (real_root_.empty()) return std::nullopt;
  // Non-blocking, so a pipe that slipped in between listing and opening cannot hang the walk.
  ScanFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  // Asked of the open descriptor, so the answer holds for the very file that is read next,
  // whatever happens to its name.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (!fd_under_root(fd.get())) return std::nullopt;
  Bytes bytes;
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  bytes.data.resize(std::min(size, max_bytes));
  std::size_t filled = 0;
  while (filled < bytes.data.size()) {
    ssize_t got = ::read(fd.get(), bytes.data.data() + filled, bytes.data.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The file has become shorter since fstat; what was read stands.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.data.resize(filled);
  // With max_bytes at 4, a file of 10 bytes fills 4 and is incomplete, one of 3 is complete, and
  // one of exactly 4 is settled by the probe below.
  bytes.complete = filled < max_bytes || size <= max_bytes;
  if (filled == size && size == max_bytes) {
    // The file may have grown since fstat: one more byte tells.
    char probe;
    bytes.complete = ::read(fd.get(), &probe, 1) == 0;
  }
  return bytes;
}

std::optional<RepoRoot::Bytes> RepoRoot::read_entry(const DirEntry& entry, std::size_t max_bytes) const {
  if (real_root_.empty()) return std::nullopt;
  // The inode recorded for a link is the link's own, not its target's, so the shortcut below
  // cannot serve and the real path is tested instead.
  if (entry.link) return read_prefix(entry.path, max_bytes);
  // Not a link when listed: a link put in its place since is refused, not followed.
  ScanFd fd(::open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The very file the listing of a folder under the root showed needs no further look at its
  // real path; anything else (a folder on the way replaced meanwhile) does.
  const bool listed = entry.inode != 0 && info.st_ino == entry.inode && info.st_dev == entry.device;
  if (!listed && !fd_under_root(fd.get())) return std::nullopt;
  return read_open_file(fd.get(), static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), max_bytes);
}

std::optional<RepoRoot::Bytes> RepoRoot::read_open_file(int fd, std::size_t size, std::size_t max_bytes) {
  Bytes bytes;
  // A file over the bound is not read at all and comes back without data, whereas read_prefix
  // would return its beginning.
  if (size > max_bytes) {
    bytes.complete = false;
    return bytes;
  }
  // One byte more than the size says shows a file that grew meanwhile: it is read to its end or
  // to the bound, whichever comes first.
  std::size_t filled = 0;
  std::size_t capacity = size + 1;
  bool failed = false;
  // Goes on after the bytes already there, which resize_and_overwrite preserves when the text
  // grows, and returns the total as the new length.
  const auto fill = [&](char* data, std::size_t length) {
    while (true) {
      if (filled == length) return filled;
      const std::size_t wanted = length - filled;
      const ssize_t got = ::read(fd, data + filled, wanted);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // The callback can hand back nothing but a length, so the error leaves through this flag.
        failed = true;
        return filled;
      }
      filled += static_cast<std::size_t>(got);
      // A regular file reads short only at its end: no second call to hear so.
      if (got == 0 || static_cast<std::size_t>(got) < wanted) return filled;
    }
  };
  // The bytes are read straight into the text, which is not zeroed first.
  bytes.data.resize_and_overwrite(capacity, fill);
  // A full buffer means the end was not seen. With size 10 and a bound of 100, an unchanged file
  // stops at 10 of 11 bytes; one grown to 30 fills 11, then 22, and ends at 30 of 44. The cap of
  // max_bytes + 1 leaves room for the one byte that proves the file too large.
  while (!failed && filled == capacity && capacity <= max_bytes) {
    capacity = std::min(capacity * 2, max_bytes + 1);
    bytes.data.resize_and_overwrite(capacity, fill);
  }
  if (failed) return std::nullopt;
  if (filled > max_bytes) {
    bytes.data.clear();
    bytes.complete = false;
    return bytes;
  }
  bytes.data.resize(filled);
  return bytes;
}

std::string RepoRoot::read_preview(const std::string& file, std::size_t limit) const {
  // A UTF-8 character takes at most four bytes, so the prefix is long enough for limit characters:
  // 200 characters need no more than 800 bytes.
  auto bytes = read_prefix(file, limit * 4);
  if (!bytes) return {};
  std::string_view text = bytes->data;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < limit) {
    std::size_t length = utf8_sequence_at(text, pos);
    if (length == 0) {
      // A character cut by the read's end is not a fault of the file.
      if (!bytes->complete && is_cut_sequence(text, pos)) break;
      return {};
    }
    pos += length;
    ++count;
  }
  // Bytes read beyond the characters kept must be valid as well, as far as they were read.
  for (std::size_t rest = pos; rest < text.size();) {
    std::size_t length = utf8_sequence_at(text, rest);
    if (length == 0) {
      if (!bytes->complete && is_cut_sequence(text, rest)) break;
      return {};
    }
    rest += length;
  }
  // A NUL is no character of any text a person writes: the file is binary (a sparse file reads
  // as NULs), and binary content is never taken as text.
  if (text.substr(0, pos).find('\0') != std::string_view::npos) return {};
  return std::string(text.substr(0, pos));
}

// ---- Descent -------------------------------------------------------------------------------------

Descent::Descent(const RepoRoot& repo) : repo_(repo) {
  struct stat info {};
  // The root opens the chain, so a link somewhere below that leads back to it is refused like any
  // other loop.
  if (!repo.real_path().empty() && ::stat(repo.real_path().c_str(), &info) == 0) {
    chain_.emplace_back(info.st_dev, info.st_ino);
  }
}

Descent::Step::~Step() {
  // Removes the newest identity, whichever step is ending, so steps must end in the reverse order
  // of entering, as scoped variables in a recursion do. An empty step has no owner and removes
  // nothing.
  if (owner_) owner_->chain_.pop_back();
}

Descent::Step Descent::enter(const std::string& dir) { return enter_identity(repo_.dir_identity(dir)); }

Descent::Step Descent::enter(const DirEntry& dir) {
  if (!dir.is_dir()) return Step();
  return enter_identity(repo_.dir_identity(dir));
}

Descent::Step Descent::enter_identity(std::optional<std::pair<dev_t, ino_t>> id) {
  // Only the current chain is searched. A link a/b back to a is refused, but two sibling links to
  // one folder are each walked, because the first has left the chain by then.
  if (!id || std::find(chain_.begin(), chain_.end(), *id) != chain_.end()) return Step();
  chain_.push_back(*id);
  return Step(this);
}

// ---- Paths ---------------------------------------------------------------------------------------

std::string to_relative(const fs::path& root, const fs::path& path) {
  // The walks build every path as the root joined with names: a plain prefix test settles it.
  const std::string& root_text = root.native();
  const std::string& path_text = path.native();
  // The shortcut is taken only where text and components agree. For the root /r and the path /r//a
  // a plain cut would leave "/a", so such spellings go to the comparison by components below.
  if (!root_text.empty() && root_text.back() != '/' && path_text.size() > root_text.size() + 1 &&
      path_text.starts_with(root_text) && path_text[root_text.size()] == '/' &&
      path_text[root_text.size() + 1] != '/' && root_text.find("/.") == std::string::npos &&
      root_text.find("//") == std::string::npos) {
    std::string text = lossy_utf8(std::string_view(path_text).substr(root_text.size() + 1));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  auto r = root.begin();
  auto p = path.begin();
  while (r != root.end() && p != path.end() && *r == *p) {
    ++r;
    ++p;
  }
  // A trailing separator of the root reads as one empty last component.
  while (r != root.end() && r->empty()) ++r;
  fs::path rest;
  // Root /p/x and path /p/y part at the last component, so the path is not below the root and is
  // returned whole, not as a "../y".
  if (r == root.end()) {
    for (; p != path.end(); ++p) rest /= *p;
  } else {
    rest = path;
  }
  std::string text = lossy_utf8(rest.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

namespace {

void resolve_segments(const RepoRoot& repo, const fs::path& dir, const std::vector<std::string_view>& segments,
                      std::size_t index, bool want_dir, std::vector<fs::path>& found) {
  const bool last = index + 1 == segments.size();
  // Several entries can match one segment when they differ only in case, such as Docs and docs,
  // and each is followed, so found may receive more than one path. The recursion goes no deeper
  // than the number of segments, so a loop of links cannot keep it going.
  for (const auto& entry : repo.read_dir_entries(dir)) {
    if (!iequals_ascii(entry.name, segments[index])) continue;
    if (last) {
      if (want_dir ? entry.is_dir() : entry.is_file()) found.push_back(entry.path);
    } else if (entry.is_dir()) {
      resolve_segments(repo, entry.path, segments, index + 1, want_dir, found);
    }
  }
}

}  // namespace

std::vector<fs::path> resolve_nested_const(const RepoRoot& repo, const fs::path& base,
                                           const std::vector<std::string_view>& segments, bool want_dir) {
  std::vector<fs::path> found;
  // resolve_segments reads segments[index] at once, so an empty list must not reach it.
  if (!segments.empty()) resolve_segments(repo, base, segments, 0, want_dir, found);
  return found;
}

// ---- Names ---------------------------------------------------------------------------------------

NameTable::NameTable(std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names equal apart from ASCII case have the same length, so a lookup compares only with names
    // of its own length, or with the shared bucket of long ones.
    auto& bucket = names[i].size() < kLengths ? by_length_[names[i].size()] : longer_;
    bucket.emplace_back(names[i], i);
  }
}

std::optional<std::size_t> NameTable::find(std::string_view name) const {
  const auto& bucket = name.size() < kLengths ? by_length_[name.size()] : longer_;
  for (const auto& [candidate, index] : bucket) {
    // Buckets keep the order of the input, so of two names that differ only in case the earlier
    // index is returned.
    if (iequals_ascii(candidate, name)) return index;
  }
  return std::nullopt;
}

// ---- Text ----------------------------------------------------------------------------------------

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t length = utf8_sequence_at(bytes, pos);
    if (length == 0) {
      // One U+FFFD stands for each bad byte, not for a run of them, and stepping a single byte
      // lets a valid character right after it survive.
      text += "\xEF\xBF\xBD";
      ++pos;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    std::size_t length = utf8_sequence_at(text, pos);
    // A bad byte counts as one character, which also keeps the loop moving. A valid character is
    // never split: a limit of 2 on "aéb" keeps three bytes.
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Counts the bytes that do not continue a character, so "é" (C3 A9) is one. Nothing is
    // validated: a stray continuation byte adds nothing here, though utf8_prefix counts it.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view text) { return core::ascii::lower(text); }

namespace {
// Independent of the locale, and bytes beyond ASCII pass unchanged, so "É" and "é" stay different
// in the comparisons below.
char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  }
  return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
  // The size test has to come first, because the unsigned subtraction would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A leading dot alone makes no extension, so ".bashrc" has none. "a." has an empty one, which is
  // not the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  if (name == "." || name == "..") return name;
  auto dot = name.rfind('.');
  // Cuts where extension_of does: "a.tar.gz" gives "a.tar", and ".bashrc" stays whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace quorvane::repo
