#include "integrations/git_tracked.h"

#include <git2.h>

#include <memory>

#include <fmt/format.h>

namespace quorvane::integrations::git_tracked {

namespace {

namespace fs = std::filesystem;

// libgit2 is set up for the length of one check; its own count keeps nested uses apart.
class GitLibrary {
 public:
  GitLibrary() : ready_(git_libgit2_init() > 0) {}
  ~GitLibrary() {
    if (ready_) git_libgit2_shutdown();
  }
  GitLibrary(const GitLibrary&) = delete;
  GitLibrary& operator=(const GitLibrary&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_;
};

struct RepositoryCloser {
  void operator()(git_repository* repository) const { git_repository_free(repository); }
};
struct IndexCloser {
  void operator()(git_index* index) const { git_index_free(index); }
};

// The path of `file` under `folder`, both real; none when it is not under it.
std::optional<std::string> path_under(const fs::path& folder, const fs::path& file) {
  const fs::path inside = file.lexically_relative(folder);
  if (inside.empty() || inside.is_absolute() || *inside.begin() == "..") return std::nullopt;
  return inside.generic_string();
}

}  // namespace

bool is_tracked(const fs::path& root, std::string_view relative) {
  GitLibrary library;
  if (!library.ready()) return false;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;

  git_repository* opened = nullptr;
  if (git_repository_open_ext(&opened, real_root.c_str(), 0, nullptr) != 0) return false;
  std::unique_ptr<git_repository, RepositoryCloser> repository(opened);
  const char* workdir = git_repository_workdir(repository.get());
  if (!workdir) return false;
  const fs::path real_workdir = fs::canonical(workdir, ec);
  if (ec) return false;
  // The file's own name is kept: a link is tracked under its own path.
  auto in_tree = path_under(real_workdir, (real_root / relative).lexically_normal());
  if (!in_tree) return false;

  git_index* loaded = nullptr;
  if (git_repository_index(&loaded, repository.get()) != 0) return false;
  std::unique_ptr<git_index, IndexCloser> index(loaded);
  return git_index_get_bypath(index.get(), in_tree->c_str(), 0) != nullptr;
}

std::optional<std::string> token_file_warning(const fs::path& root, std::string_view relative) {
  if (!is_tracked(root, relative)) return std::nullopt;
  return fmt::format(
      "{} is tracked by git, so the install left it untouched and wrote no project token into it: the agent cannot "
      "reach Quorvane's MCP tools until you run `git rm --cached {}`, commit that, and install again (the file then "
      "stays out of git through its .gitignore line)",
      relative, relative);
}

}  // namespace quorvane::integrations::git_tracked
