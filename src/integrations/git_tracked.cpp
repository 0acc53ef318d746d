#include "integrations/git_tracked.h"

#include <git2.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "core/project_file.h"
#include "shell/programs.h"

namespace quorvane::integrations::git_tracked {

namespace {

namespace fs = std::filesystem;

// libgit2 is set up once for the process and left set up: each set-up reads and parses the
// system's certificate bundle (its TLS back end's), which cost every install tens of
// milliseconds of processor time when it was set up and shut down around each check.
bool library_ready() {
  static const bool ready = git_libgit2_init() > 0;
  return ready;
}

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

// Where a write of `relative` puts the file: every link on the way followed, as the writes
// follow it (the file's own name kept when it does not exist yet). A path the writes would refuse
// is taken as named: the write itself then fails with its own reason.
fs::path written_at_real_path(const fs::path& real_root, std::string_view relative) {
  if (auto opened = core::project_file::Root::open(real_root)) {
    if (auto target = opened->target(relative)) return target->real;
  }
  return (real_root / relative).lexically_normal();
}

// The first link on the way to `relative` under the root, as a path under the root; empty when
// there is none.
std::string first_link_on_the_way(const fs::path& root, std::string_view relative) {
  fs::path prefix;
  for (const auto& part : fs::path(relative)) {
    prefix /= part;
    struct stat info {};
    if (::lstat((root / prefix).c_str(), &info) != 0) return {};
    if (S_ISLNK(info.st_mode)) return prefix.generic_string();
  }
  return {};
}

struct InTree {
  std::unique_ptr<git_repository, RepositoryCloser> repository;
  std::string path;  // where the file is written, under the working tree, with "/"
};

// The repository holding the file and the path in its working tree the file is written at;
// none outside one.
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
  auto in_tree = path_under(real_workdir, written_at_real_path(real_root, relative));
  if (!in_tree) return std::nullopt;
  return InTree{std::move(repository), std::move(*in_tree)};
}

enum class IgnoreAnswer { Ignored, NotIgnored, Unanswered };

// `git check-ignore` run on the path, within kGitAnswerLimit; none when git cannot be started.
// No shell: the path is an argument of its own; the index is not read (nor any monitor a
// repository's configuration names).
std::optional<IgnoreAnswer> git_check_ignore(const char* workdir, const std::string& path) {
  auto git = shell::find_program("git");
  if (!git) return std::nullopt;
  auto run = shell::run_program(
      *git, {"-c", "core.fsmonitor=false", "-C", workdir, "check-ignore", "-q", "--no-index", "--", path},
      kGitAnswerLimit);
  if (!run) return std::nullopt;
  if (run->exit_code == 0) return IgnoreAnswer::Ignored;
  if (run->exit_code == 1) return IgnoreAnswer::NotIgnored;
  return IgnoreAnswer::Unanswered;
}

IgnoreAnswer ignore_answer(const InTree& found) {
  const char* workdir = git_repository_workdir(found.repository.get());
  // Git itself answers: libgit2 lets the root's line win over a nested .gitignore's "!" line,
  // which git does not.
  if (auto answer = git_check_ignore(workdir, found.path)) return *answer;
  // Without git, libgit2's answer.
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, found.repository.get(), found.path.c_str()) != 0) return IgnoreAnswer::Unanswered;
  return ignored ? IgnoreAnswer::Ignored : IgnoreAnswer::NotIgnored;
}

}  // namespace

bool is_tracked(const fs::path& root, std::string_view relative) {
  if (!library_ready()) return false;
  auto found = find_in_tree(root, relative);
  if (!found) return false;
  git_index* loaded = nullptr;
  if (git_repository_index(&loaded, found->repository.get()) != 0) return false;
  std::unique_ptr<git_index, IndexCloser> index(loaded);
  return git_index_get_bypath(index.get(), found->path.c_str(), 0) != nullptr;
}

bool is_committable(const fs::path& root, std::string_view relative) {
  if (!library_ready()) return false;
  auto found = find_in_tree(root, relative);
  if (!found) return false;
  return ignore_answer(*found) != IgnoreAnswer::Ignored;
}

std::optional<std::string> not_ignored_warning(const fs::path& root, std::string_view relative) {
  if (!library_ready()) return std::nullopt;
  auto found = find_in_tree(root, relative);
  if (!found) return std::nullopt;
  const IgnoreAnswer answer = ignore_answer(*found);
  if (answer == IgnoreAnswer::Ignored) return std::nullopt;
  if (const std::string link = first_link_on_the_way(root, relative); !link.empty()) {
    return fmt::format(
        "{} is reached through the link {}, so the project token would be written into {}, which git {}: the "
        "install wrote no project token there. The agent cannot reach Quorvane's MCP tools until {} is no longer a "
        "link (a folder or file of its own) or {} is ignored by git, and you install again",
        relative, link, found->path,
        answer == IgnoreAnswer::Unanswered ? "did not say it ignores" : "does not ignore (`git add` would take the token)",
        link, found->path);
  }
  if (answer == IgnoreAnswer::Unanswered) {
    return fmt::format(
        "git did not say whether it ignores {} (it failed, or gave no answer within {}), so the install wrote no "
        "project token into it: the agent cannot reach Quorvane's MCP tools until `git check-ignore -v --no-index {}` "
        "answers in this repository and you install again",
        relative, shell::limit_text(kGitAnswerLimit), relative);
  }
  return fmt::format(
      "{} is not ignored by git (an ignore file of the repository takes it back, for example a nested .gitignore "
      "with a \"!\" line), so the install wrote no project token into it: `git add` would take the token. The agent "
      "cannot reach Quorvane's MCP tools until you find that line with `git check-ignore -v --no-index {}`, remove "
      "it, and install again",
      relative, relative);
}

std::optional<std::string> token_file_warning(const fs::path& root, std::string_view relative) {
  if (!is_tracked(root, relative)) return std::nullopt;
  if (const std::string link = first_link_on_the_way(root, relative); !link.empty()) {
    auto found = find_in_tree(root, relative);
    const std::string tracked = found ? found->path : std::string(relative);
    return fmt::format(
        "{} is reached through the link {}, so the project token would be written into {}, which git tracks: the "
        "install left it untouched and wrote no project token into it. The agent cannot reach Quorvane's MCP tools "
        "until {} is no longer a link (a folder or file of its own) and you install again",
        relative, link, tracked, link);
  }
  return fmt::format(
      "{} is tracked by git, so the install left it untouched and wrote no project token into it: the agent cannot "
      "reach Quorvane's MCP tools until you run `git rm --cached {}`, commit that, and install again (the file then "
      "stays out of git through its .gitignore line)",
      relative, relative);
}

}  // namespace quorvane::integrations::git_tracked
