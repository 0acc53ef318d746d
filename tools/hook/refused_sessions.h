// The agent sessions the application refused at their start because another project was active.
// In such a session this folder's rules are not applied, so the prompt envelope, which tells the
// model that the project's decisions and constraints bind its work, is not printed there: the
// session start's warning is what the model keeps. The session start writes the record (a
// refusal adds the session, a session it serves leaves it); the prompt envelope only reads it,
// one small read per prompt and no call to the application. The hook client keeps in the same
// record, under keys of their own, the sessions already told that Quorvane is not running.
//
// The record is one small file of the user's own, 0600, beside the skip stamp:
// `quorvane-hook-refused` in the user's runtime folder ($XDG_RUNTIME_DIR, when it is an absolute
// path to a folder), else `~/.quorvane/hook-refused`. It holds one session key a line
// ("<agent>:<the agent's session id>"), the newest kMaxKept; it is written beside and renamed
// over. A file that is not a regular file of ours counts as empty, and a failed write is silent
// (the prompt envelope is then printed as before).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvane::hook_client::refused_sessions {

inline constexpr std::size_t kMaxKept = 64;
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Where the record lives; empty when neither folder is known (then nothing is recorded).
std::filesystem::path record_path(const std::filesystem::path& home, std::string_view runtime_dir);

bool is_refused(const std::filesystem::path& record, std::string_view session_key);

// Adds the session (refused) or takes it out (served); nothing is written when nothing changes.
void set_refused(const std::filesystem::path& record, std::string_view session_key, bool refused);

}  // namespace quorvane::hook_client::refused_sessions
