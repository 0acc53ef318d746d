// Test helpers for database files: a small "notes" table to give a file content, damage to a
// table's b-tree page that only the integrity check notices, and listings of backup files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::testing {

// Creates (or extends) a WAL database at `path` with a "notes" table of three rows and sets
// its user_version.
::testing::AssertionResult make_notes_database(const std::filesystem::path& path, int64_t user_version);

// Sets user_version of an existing database.
::testing::AssertionResult set_user_version(const std::filesystem::path& path, int64_t user_version);

// The bodies of the "notes" rows in id order; empty when they cannot be read.
std::vector<std::string> note_bodies(const std::filesystem::path& path);

// Points every cell of the table's root leaf page outside the page. The file still opens and
// its schema still reads, but PRAGMA integrity_check reports damage.
::testing::AssertionResult damage_table(const std::filesystem::path& path, std::string_view table);

// The names of the regular files in `dir` that contain ".backup-v" and end in ".db", sorted.
std::vector<std::string> backup_names(const std::filesystem::path& dir);

}  // namespace quorvane::testing
