// Multi-step writes into a project's agent files made all-or-nothing: an install, an uninstall
// or a hook install either completes or leaves the files as they were, whichever step fails, a
// kill included.
//
// begin records, before anything is written, what the operation may touch holds: each file's
// bytes and mode (or that there is none), which folders exist (with their modes), the files in
// the folders whose every file it may write (the envelopes' folder), and the project's record of
// first states (originals). The record is kept on disk, in the data folder's
// `undo/<project id>.json` (0600, folder 0700: it holds what the files held, tokens included),
// flushed before begin returns; begin fails, with nothing written, when it cannot be kept.
// done() ends the operation: the record goes (its removal is the operation's commit; when it
// cannot be removed the operation is not whole, and the caller puts back). put_back() brings
// every file, folder and the record of first states back, removes the files the operation made
// (temporary files of core::atomic_write's name made since begin included) and the folders it
// made that are empty, and then removes the record; when any of that fails the record stays
// and the error is answered. recover() puts back what an operation that did not finish left (a
// kill, a put-back that failed) from its record: begin runs it first, and so does everything
// that decides from the project's files what to write (the start-up re-sync, a folder move).
// Callers hold the project's lock (core::project_lock) from begin to done or put_back.
// How it does this, and why: NOTES.md beside this file ("Undo").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project_file.h"
#include "integrations/installer.h"

namespace quorvane::integrations::undo {

// What an operation may touch, relative to the project's root.
struct Scope {
  std::vector<std::string> files;
  // Folders it may make or remove.
  std::vector<std::string> folders;
  // Folders whose every file it may write or remove.
  std::vector<std::string> file_folders;
};

class Pending {
 public:
  InstallResult<void> done();
  InstallResult<void> put_back();

 private:
  friend InstallResult<Pending> begin(std::string_view project_id, const core::project_file::Root& root,
                                      const Scope& scope);
  Pending(std::optional<std::filesystem::path> file, nlohmann::json record)
      : file_(std::move(file)), record_(std::move(record)) {}
  std::optional<std::filesystem::path> file_;  // none: no data folder, kept in memory only
  nlohmann::json record_;
};

// requires: the project's lock.
InstallResult<Pending> begin(std::string_view project_id, const core::project_file::Root& root, const Scope& scope);

// A record that cannot be put back yet stays for the next writer: its error (also logged as a
// warning). An unreadable record is dropped. begin runs it first, and refuses to start over a
// record that stays. requires: the project's lock.
InstallResult<void> recover(std::string_view project_id);

// `steps` run between begin and done: a failure of any of them, or of done, puts everything
// back; the first failure is answered (a put-back that fails too is logged, and its record stays
// for the next writer). A root that cannot be opened is the steps' to report: they run without a
// record. requires: the project's lock.
InstallResult<void> run(std::string_view project_id, const core::project_file::Root& root, const Scope& scope,
                        const std::function<InstallResult<void>()>& steps);

// The record's file: "<app data>/undo/<project id>.json"; none without a data folder or for an
// id that cannot name a file.
std::optional<std::filesystem::path> record_path(std::string_view project_id);

}  // namespace quorvane::integrations::undo
