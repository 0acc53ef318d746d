// The files the application itself last wrote, so a change seen on one of them is known as its
// own and not taken for someone else's (an agent install, the session digest, a Markdown mirror
// and the like are not drift).
//
// record() notes the file at a path as it is on disk right after a write: its device, inode,
// size and modification time. is_own() answers whether the file there is still exactly that
// one; once anyone else writes, renames over or removes it, it is not. A folder the application
// created is recorded by its device and inode alone (the files put in it change its size and
// time): it stays its own until it is removed or replaced. Paths are compared by
// their canonical form. The record is process-wide, thread-safe and bounded (the oldest
// entries go first); a file not found answers false.
#pragma once

#include <filesystem>

namespace quorvane::core::own_writes {

void record(const std::filesystem::path& path);

bool is_own(const std::filesystem::path& path);

// Forgets every record (tests).
void clear();

}  // namespace quorvane::core::own_writes
