#include "integrations/git_tracked.h"

#include <fcntl.h>
#include <git2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

struct InTree {
  std::unique_ptr<git_repository, RepositoryCloser> repository;
  std::string path;  // under the working tree, with "/"
};

// The repository holding the file and the file's path in its working tree; none outside one.
std::optional<InTree> find_in_tree(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  git_repository* opened = nullptr;
  if (git_repository_open_ext(&opened, real_root.c_str(), 0, nullptr) != 0) return std::nullopt;
  std::unique_ptr<git_repository, RepositoryCloser> repository(opened);
  const char* workdir = git_repository_workdir(repository.get());
  if (!workdir) return std::nullopt;
  const fs::path real_workdir = fs::canonical(workdir, ec);
  if (ec) return std::nullopt;
  // The file's own name is kept: a link is tracked under its own path.
  auto in_tree = path_under(real_workdir, (real_root / relative).lexically_normal());
  if (!in_tree) return std::nullopt;
  return InTree{std::move(repository), std::move(*in_tree)};
}

// `git check-ignore` run on the path, its exit status: 0 ignored, 1 not, anything else (git
// missing, the repository refused) no answer. No shell: the path is an argument of its own; the
// index is not read (nor any monitor a repository's configuration names).
int git_check_ignore(const char* workdir, const std::string& path) {
  const char* argv[] = {"git", "-c", "core.fsmonitor=false", "-C", workdir, "check-ignore", "-q", "--no-index", "--",
                        path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool is_tracked(const fs::path& root, std::string_view relative) {
  GitLibrary library;
  if (!library.ready()) return false;
  auto found = find_in_tree(root, relative);
  if (!found) return false;
  git_index* loaded = nullptr;
  if (git_repository_index(&loaded, found->repository.get()) != 0) return false;
  std::unique_ptr<git_index, IndexCloser> index(loaded);
  return git_index_get_bypath(index.get(), found->path.c_str(), 0) != nullptr;
}

bool is_committable(const fs::path& root, std::string_view relative) {
  GitLibrary library;
  if (!library.ready()) return false;
  auto found = find_in_tree(root, relative);
  if (!found) return false;
  const char* workdir = git_repository_workdir(found->repository.get());
  // Git itself answers: libgit2 lets the root's line win over a nested .gitignore's "!" line,
  // which git does not.
  switch (git_check_ignore(workdir, found->path)) {
    case 0: return false;
    case 1: return true;
    default: break;
  }
  // Without git, libgit2's answer; an unanswered question counts as committable, so no token is
  // written on a guess.
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, found->repository.get(), found->path.c_str()) != 0) return true;
  return ignored == 0;
}

std::optional<std::string> not_ignored_warning(const fs::path& root, std::string_view relative) {
  if (!is_committable(root, relative)) return std::nullopt;
  return fmt::format(
      "{} is not ignored by git (an ignore file of the repository takes it back, for example a nested .gitignore "
      "with a \"!\" line), so the install wrote no project token into it: `git add` would take the token. The agent "
      "cannot reach Quorvane's MCP tools until you find that line with `git check-ignore -v --no-index {}`, remove "
      "it, and install again",
      relative, relative);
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
