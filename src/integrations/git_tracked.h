// Whether git already tracks a file of a project: a file that holds the project's token and is
// tracked would carry the token into the next commit, and the managed `.gitignore` line cannot
// prevent that (git ignores only untracked files). So an install never writes a token into a
// tracked file: it leaves the file as it is and says what the user can do.
//
// The repository is found from the project root upward, as git finds it; the file counts as
// tracked exactly while the repository's index has an entry at its path. A folder outside any
// repository, a bare repository, a file outside the working tree, an unreadable index or an
// untracked file all answer false: the check never fails an install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::integrations::git_tracked {

bool is_tracked(const std::filesystem::path& root, std::string_view relative);

// Whether `git add` would take the file as things stand: it lies in a repository's working tree
// and no ignore rule keeps it out (git's own order: a nested .gitignore's "!" line wins over the
// root's line). `git check-ignore` answers; without git, libgit2. Outside a repository nothing
// is committable.
bool is_committable(const std::filesystem::path& root, std::string_view relative);

// The install warning for a token file git would take although the install added its ignore
// line; none when the file is ignored or outside a repository.
std::optional<std::string> not_ignored_warning(const std::filesystem::path& root, std::string_view relative);

// The install warning for a tracked token file that was left untouched, naming it by its path
// under the root and the exact way out; none when git does not track it.
std::optional<std::string> token_file_warning(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorvane::integrations::git_tracked
