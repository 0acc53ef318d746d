// Whether git already tracks a file of a project: a file that holds the project's token and is
// tracked would carry the token into the next commit, and the managed `.gitignore` line cannot
// prevent that (git ignores only untracked files). So an install never writes a token into a
// tracked file: it leaves the file as it is and says what the user can do.
//
// Every question is asked of the path the file is, or will be, written at: the writes follow a
// link that stays inside the project (a repository may commit `.cursor` as a link to a folder of
// its own), so the file at the link's end is the one git would take. The repository is found
// from the project root upward, as git finds it; the file counts as tracked exactly while the
// repository's index has an entry at that path. A folder outside any repository, a bare
// repository, a file outside the working tree, an unreadable index or an untracked file all
// answer false: the check never fails an install.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::integrations::git_tracked {

// How long git may take to say whether it ignores a file; a git that has not answered by then
// (a repository's configuration can make it wait on a named pipe) is stopped, and the file
// counts as committable.
inline constexpr std::chrono::milliseconds kGitAnswerLimit{std::chrono::seconds(5)};

bool is_tracked(const std::filesystem::path& root, std::string_view relative);

// Whether `git add` would take the file as things stand: it lies in a repository's working tree
// and no ignore rule keeps it out (git's own order: a nested .gitignore's "!" line wins over the
// root's line). `git check-ignore` answers; libgit2 only where git cannot be started. Any
// question left unanswered (git failing, or not answering within kGitAnswerLimit) counts as
// committable, so no token is written on a guess. Outside a repository nothing is committable.
bool is_committable(const std::filesystem::path& root, std::string_view relative);

// The install warning for a token file git would take although the install added its ignore
// line, or whose answer git did not give; none when the file is ignored or outside a repository.
// A file reached through a link is named with the path git sees.
std::optional<std::string> not_ignored_warning(const std::filesystem::path& root, std::string_view relative);

// The install warning for a tracked token file that was left untouched, naming it by its path
// under the root and the exact way out; none when git does not track it.
std::optional<std::string> token_file_warning(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorvane::integrations::git_tracked
