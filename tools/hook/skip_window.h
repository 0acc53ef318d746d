// After the application let a hook run out of its budget (frozen, stopped, or hung), the hook
// command skips the application for kSkipWindow: an agent's next tool calls then cost it nothing
// instead of one whole budget each. A run that spent its budget without an answer writes the
// stamp; a run that finds a stamp written less than kSkipWindow ago makes no call and prints
// nothing. The stamp is one small file of the user's own, 0600: `quorvane-hook-skip` in the
// user's runtime folder ($XDG_RUNTIME_DIR, when it is an absolute path to a folder), else
// `~/.quorvane/hook-skip`. It holds the time it was written (milliseconds since the epoch); a
// stamp that is not a regular file of ours, unreadable, or dated in the future counts as none.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorvane::hook_client::skip_window {

inline constexpr std::chrono::seconds kSkipWindow{30};

using Clock = std::chrono::system_clock;

// Where the stamp lives; empty when neither folder is known (then nothing is ever skipped).
std::filesystem::path stamp_path(const std::filesystem::path& home, std::string_view runtime_dir);

// Whether a stamp written less than kSkipWindow before `now` is at `stamp`.
bool skipping(const std::filesystem::path& stamp, Clock::time_point now = Clock::now());

// Writes the stamp with `now` (replacing an older one); a failure is silent.
void start_skipping(const std::filesystem::path& stamp, Clock::time_point now = Clock::now());

}  // namespace quorvane::hook_client::skip_window
