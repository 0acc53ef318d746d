#include "change_tracking/ignore_set.h"

#include "core/ascii.h"
#include "core/utf8_lossy.h"
#include "repo/repo_root.h"

namespace quorvane::change_tracking::ignore_set {

namespace {

namespace glob_set = text::glob_set;

constexpr glob_set::Options kCrossingSeparator{.literal_separator = false};
// A larger `.gitignore` is not one a person wrote; it adds nothing.
constexpr std::size_t kMaxGitignoreBytes = 1 << 20;

std::string_view trim_blank(std::string_view text) { return core::ascii::trim(text); }

}  // namespace

IgnoreSet::IgnoreSet(glob_set::GlobSet set) : set_(std::make_shared<const glob_set::GlobSet>(std::move(set))) {}

bool IgnoreSet::is_match(std::string_view relative_path) const { return set_ && set_->is_match(relative_path); }

std::vector<std::string> gitignore_globs(std::string_view text) {
  std::vector<std::string> globs;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_blank(line);
    // "out/" names the folder out: the glob matches paths, which never end in "/", so the
    // slash would leave a line that matches nothing.
    while (line.size() > 1 && line.ends_with('/')) line.remove_suffix(1);
    if (!line.empty() && line != "/" && line.front() != '!' && line.front() != '#') {
      globs.push_back(line.front() == '/' ? "**" + std::string(line) : "**/" + std::string(line));
    }
    start = end + 1;
  }
  return globs;
}

IgnoreSet build_ignore_set(const std::filesystem::path& root) {
  std::vector<std::string> globs;
  auto keep = [&globs](std::string glob) {
    // A glob that does not compile goes on its own; the others still apply.
    if (glob_set::glob_to_regex(glob, kCrossingSeparator)) globs.push_back(std::move(glob));
  };
  for (auto glob : DEFAULT_IGNORE_GLOBS) keep(std::string(glob));

  // Read like every file of a user's project: a regular file under the root only (never a
  // pipe or a link leading out), and not without end.
  const repo::RepoRoot repo(root, 0);
  auto text = repo.read_prefix(root / ".gitignore", kMaxGitignoreBytes);
  if (text && text->complete && core::utf8::is_utf8(text->data)) {
    for (auto& glob : gitignore_globs(text->data)) keep(std::move(glob));
  }
  auto built = glob_set::GlobSet::build(globs, kCrossingSeparator);
  if (!built) return IgnoreSet();
  return IgnoreSet(std::move(*built));
}

}  // namespace quorvane::change_tracking::ignore_set
