// The first-pass scan of a repository: findings and knowledge gaps from the files on disk.
//
// scan_pass1 reads the local file system only (no database, no network). It reads the root's
// `.gitignore`, finds nested repositories under vendor folders, builds the full ignore set (default
// names, `.gitignore` names, nested repositories) and the reduced one (without the `.gitignore`
// names), then runs the stages in their fixed order, each appending items: manifests, configs (full
// set), docs and agent instruction files (reduced set), entry points, schemas, environment
// templates, the directory tree, framework routes (full set) and CI workflows (reduced set), then
// redacts the secrets of every item in one pass (scan/redaction.h), and ends with the
// gap analysis. Every walk stays inside the real root (links leaving it or looping back are not
// followed), reads regular files only and reads only a bounded prefix of each. A root that does not
// exist or cannot be read yields no items and the five gaps of an empty folder. A project folder
// that is no longer the one checked (swapped for a link, replaced, mounted over: repo::RepoRoot's
// changed()) is read not at all: Invalid "the project folder changed since it was checked: {why};
// give the project its folder again", as its writes are refused. Stages never fail on unreadable
// files; should one fail, the scan returns its error and nothing else.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "scan/scan_records.h"

namespace quorvane::scan {

// The most of the root `.gitignore` that is read.
inline constexpr std::size_t kMaxGitignoreBytes = 1024 * 1024;

Result<ScanResult> scan_pass1(const std::filesystem::path& root);

}  // namespace quorvane::scan
