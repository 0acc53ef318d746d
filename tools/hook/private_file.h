// The hook command's own small state files (the skip stamp, the refused sessions): private to the
// user, in the user's runtime folder ($XDG_RUNTIME_DIR, when it is an absolute path to a folder),
// else in `~/.quorvane`. Read only when a regular file of the user's own, never through a link;
// written 0600 beside and renamed over, so a reader never sees half a file. Failures are silent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::hook_client::private_file {

// `<runtime_dir>/<runtime_name>`, else `<home>/.quorvane/<home_name>`; empty when neither folder
// is known.
std::filesystem::path state_path(const std::filesystem::path& home, std::string_view runtime_dir,
                                 std::string_view runtime_name, std::string_view home_name);

// The file's bytes; none when it is missing, not a regular file of the user's own, or larger
// than `max_bytes`.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file with `text`, making the home's `.quorvane` (0700) when that is its folder.
void write(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvane::hook_client::private_file
